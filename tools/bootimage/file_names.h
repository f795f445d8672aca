#pragma once
// Module names as file names: what extract may write into a folder, and what build warns about
// for images whose modules are to be taken out onto the SD card's FAT file system.
#include <string>
#include <utility>
#include <vector>

namespace bootimage {

// The rules of the file system a folder lies on: any byte but '/' and NUL (Linux's own file
// systems, case-sensitive), or FAT's long names (case-insensitive; no control bytes, none of
// " * / : < > ? \ |, no trailing dot or blank, at most 255 characters).
enum class Name_rules { Posix, Fat };

// The rules of the file system that holds folder, or of the nearest folder above it that
// exists (folder itself may not be made yet).
Name_rules name_rules_at(const std::string &folder);

// Why name cannot be a file of its own under rules ("" when it can); "." and ".." never can.
std::string file_name_fault(const std::string &name, Name_rules rules);

// Index pairs of names that differ only in the case of ASCII letters: one file under FAT.
std::vector<std::pair<size_t, size_t>> case_collisions(const std::vector<std::string> &names);

} // namespace bootimage
