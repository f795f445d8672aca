// Module names against the file system they are written to (file_names.h).
#include "file_names.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <map>

namespace bootimage {

namespace {

// exFAT keeps FAT's rules for names; its magic is not in every kernel's headers.
constexpr unsigned long exfat_super_magic = 0x2011BAB0;

// Only the 26 ASCII capitals change: "Kernel.IMG" becomes "kernel.img", while bytes of a UTF-8
// letter stay as they are, so names differing in the case of an accented letter do not fold
// together.
std::string folded(const std::string &name)
{
  std::string f = name;
  for (char &c : f)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return f;
}

std::string hex_byte(unsigned char c)
{
  const char digits[] = "0123456789abcdef";
  return std::string("\\x") + digits[c >> 4] + digits[c & 15];
}

} // namespace

Name_rules name_rules_at(const std::string &folder)
{
  std::string at = folder.empty() ? "." : folder;
  struct statfs fs;
  // Each failed statfs drops the last path component: "out/a/b" is tried, then "out/a", "out" and
  // ".". Any error climbs, not only a missing folder; failure at "/" or "." ends the loop with
  // Posix.
  while (statfs(at.c_str(), &fs) != 0) {
    size_t slash = at.find_last_of('/');
    if (at == "/" || at == ".")
      return Name_rules::Posix;
    // A slash at index 0 must leave "/", since cutting there would give an empty path.
    at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
  }
  unsigned long type = static_cast<unsigned long>(fs.f_type);
  return type == MSDOS_SUPER_MAGIC || type == exfat_super_magic ? Name_rules::Fat
                                                                 : Name_rules::Posix;
}

std::string file_name_fault(const std::string &name, Name_rules rules)
{
  if (name.empty() || name == "." || name == "..")
    return "is not a plain file name";
  for (unsigned char c : name)
    if (c == '/' || c == 0)
      return "is not a plain file name";
  if (rules == Name_rules::Posix)
    return "";
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20)
      return "holds the control byte " + hex_byte(c) + ", which FAT does not allow in names";
    if (std::string("\"*:<>?\\|").find(char(c)) != std::string::npos)
      return std::string("holds '") + char(c) + "', which FAT does not allow in names";
  }
  if (name.back() == '.' || name.back() == ' ')
    return "ends in a dot or a blank, which FAT drops from names";
  if (name.size() > 255)
    return "is longer than the 255 bytes FAT's long names hold";
  return "";
}

std::vector<std::pair<size_t, size_t>> case_collisions(const std::vector<std::string> &names)
{
  std::vector<std::pair<size_t, size_t>> pairs;
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < names.size(); ++i) {
    // emplace keeps the index of the first spelling, so {"A", "a", "A"} yields only (0, 1): the
    // third name equals the first exactly and is no case collision.
    auto at = first.emplace(folded(names[i]), i);
    if (!at.second && names[at.first->second] != names[i])
      pairs.emplace_back(at.first->second, i);
  }
  return pairs;
}

} // namespace bootimage
