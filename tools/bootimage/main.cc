// bootimage: writes the boot image behind the loader stub, and reads it back.
//
//   bootimage build MANIFEST -o IMAGE [--stub PATH] [--no-check]
//   bootimage inspect IMAGE [--json]
//   bootimage verify IMAGE [--json] [--no-check]
//   bootimage extract IMAGE DIR
//   bootimage sign IMAGE -o SIGNED --key KEY --cert CERT [--pass SOURCE]
//
// Exit status: 0 success, 1 bad input or a faulty image, 2 wrong usage.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "boot_outlook.h"
#include "bootimage.h"
#include "file_names.h"
#include "kernel_check.h"
#include "placement.h"
#include "signature.h"

using namespace bootimage;

namespace {

// Looks the first argument up in a table of commands and runs the entry's function on the
// arguments behind it. Each command parses its own arguments, works on whole files held in memory
// and returns the process's exit status. Wrong usage leaves through usage() with status 2, while
// bad input is thrown as an Error from any depth and becomes a message and status 1 in main. The
// commands that write files finish their checks before the first write, so a refused input leaves
// no output behind. They share no mutable state; what one run leaves for the next is only in the
// files.
constexpr int exit_ok = 0, exit_fail = 1, exit_usage = 2;

const char general_help[] =
  "usage: bootimage COMMAND [ARGS]\n"
  "\n"
  "Writes the boot image (kernel, root pager, root task and their files) behind the loader\n"
  "stub, and reads it back.\n"
  "\n"
  "commands:\n"
  "  build MANIFEST -o IMAGE [--stub PATH]   build an image from a manifest\n"
  "  inspect IMAGE [--json]                  list the image's attributes and records\n"
  "  verify IMAGE [--json]                   check every offset, size, alignment and digest,\n"
  "                                          and the kernel and programs\n"
  "  extract [--fat] IMAGE DIR               write the modules back out into DIR\n"
  "  sign IMAGE -o SIGNED --key K --cert C   sign the image for UEFI Secure Boot\n"
  "  help [COMMAND]                          this text, or a command's own\n"
  "\n"
  "'bootimage COMMAND --help' describes one command.\n"
  "Exit status: 0 success, 1 bad input or a faulty image, 2 wrong usage.\n";

// The default stub path in this text repeats the initial value of stub in cmd_build; change the
// two together.
const char build_help[] =
  "usage: bootimage build MANIFEST -o IMAGE [--stub PATH] [--no-check]\n"
  "\n"
  "Appends the modules the manifest names to the loader stub (default build/bootstrap.efi),\n"
  "fills the stub's image info block and grows its PE headers over the appended area.\n"
  "On any error nothing is written; an IMAGE that exists must be a regular file (a link, a\n"
  "device or a folder there is not replaced).\n"
  "\n"
  "Before writing, the kernel, root pager and root task are checked as the loader will take\n"
  "them (AArch64 ELF executables; the kernel's info page and options record; no segment that\n"
  "cannot be moved on a range the loader keeps); a fault stops the build and says what was\n"
  "expected, what was found and where docs/kernel-contract.md describes it.  --no-check\n"
  "builds without these checks.\n"
  "\n"
  "Manifest: one entry a line; '#' at the start of a line or after a blank starts a comment;\n"
  "paths are relative to the manifest's folder.\n"
  "  cmdline  TEXT            the loader's command line (default \"bootstrap -modaddr 0x01100000\")\n"
  "  kernel   PATH [ARGS]     the kernel (kind 1)\n"
  "  tessel   PATH [ARGS]     the root pager (kind 2)\n"
  "  roottask PATH [ARGS]     the root task (kind 3)\n"
  "  module   PATH [ARGS]     a file for the root task (kind 0)\n"
  "  attr     KEY [VALUE]     an attribute of the module above (e.g. 'nodes 0-1', 'reloc 1')\n"
  "  creator                  name the host, user and full name that built the image (without\n"
  "                           it those attributes are empty)\n"
  "  compress lz4|none        before the first module: for every module; behind a module: for\n"
  "                           that one.  lz4 stores the module as an LZ4 frame (highest\n"
  "                           compression level) when that saves a page and 1/16 of it; the\n"
  "                           loader decodes it into its place\n"
  "A record's name is the file's name; its command line is the name followed by ARGS.\n"
  "Records keep manifest order.  At most 127 modules: the module info block holds 128\n"
  "entries, and the Raspberry Pi 5 adds one for the device tree.\n"
  "\n"
  "The image is reproducible: the same inputs give the same bytes, on any machine, at any time.\n"
  "Environment:\n"
  "  SOURCE_DATE_EPOCH    creation and modification date (seconds since 1970, shown in UTC);\n"
  "                       without it the time of the commit checked out in the manifest's\n"
  "                       folder (git log -1 --format=%ct), outside a git tree 1970-01-01\n"
  "  BOOTIMAGE_HOST       with 'creator': the host (default: this machine's name)\n"
  "  BOOTIMAGE_USER       with 'creator': the user (default: the login name)\n"
  "  BOOTIMAGE_NAME       with 'creator': the full name (default: from the user database)\n"
  "  BOOTIMAGE_INFO_URL   the image's info address\n";

const char inspect_help[] =
  "usage: bootimage inspect IMAGE [--json]\n"
  "\n"
  "Prints the loader's command line, the image-wide attributes, a table of the records\n"
  "(index, kind, size, file offset, MD5, name, command line, attributes; for a compressed\n"
  "module the stored and the RAM size, their ratio and the stored bytes' MD5) and the image's\n"
  "signature (its certificate table, signer and digest algorithm), if it is signed.  --json\n"
  "prints one JSON object instead.  Run 'bootimage verify' to check the image.\n";

// The keys listed for --json are the ones cmd_verify builds by hand, so a key added there belongs
// here as well.
const char verify_help[] =
  "usage: bootimage verify IMAGE [--json] [--no-check] [--cert CERT]\n"
  "\n"
  "Checks the image info block, the PE headers, the attribute blocks, the module header and\n"
  "every record: offsets and sizes inside the file, alignment, limits, digests, padding; what\n"
  "the loader itself would refuse (anything outside the appended area, modules of size 0 or\n"
  "overlapping, no kernel for node 0); then the kernel, root pager and root task as\n"
  "'bootimage build' checks them (--no-check leaves those out).\n"
  "The loader part too: the first instruction, the branch to the raw entry, text_offset, every\n"
  "relocation entry (inside the loader's code and data, aligned), and each part (headers, code,\n"
  "data, relocation records) against the digests the builder recorded (wzi:loader-sha256),\n"
  "naming the part that changed.\n"
  "A signed image's certificate table is checked too, as UEFI firmware with Secure Boot on\n"
  "reads it: a table it takes as corrupted, or no signature it reads, is a fault; the digest\n"
  "must be the image's, and the signature must match it.  Where the table breaks the PE/COFF\n"
  "definition and the firmware reads on (wRevision other than 0x0200, an entry it skips,\n"
  "padding that is not zeros), a warning line names it.  With --cert CERT (PEM) the image must be\n"
  "signed, by that certificate or one it issued: what the firmware asks of an image when\n"
  "CERT is in its db.\n"
  "Prints what the loader would warn about at boot (a second kernel, root pager or root task,\n"
  "'nodes' that name no node it boots, a malformed 'nodes' item, a missing root pager or\n"
  "root task), then each fault; exits 1 when there is any fault, 0 when the image is sound.\n"
  "'ok' means the loader boots the image's kernel, root pager and root task as built; with\n"
  "warnings it says that it does not.\n"
  "--json prints {\"image\", \"ok\", \"faults\", \"warnings\", \"as_built\"} instead.\n";

const char extract_help[] =
  "usage: bootimage extract [--fat] IMAGE DIR\n"
  "\n"
  "Writes each module's contents to DIR/NAME (DIR is created when missing), a compressed\n"
  "module's decoded contents.  Refuses names that are not plain file names, names that occur\n"
  "twice and modules that do not decode, before writing anything, and replaces only regular\n"
  "files in DIR.  When DIR is on FAT (the SD card's file system), or with --fat, also names\n"
  "FAT cannot hold (control bytes, \" * : < > ? \\ |, a trailing dot or blank) and names that\n"
  "differ only in case.  Names are printed with control bytes, bytes of 0x80 and above and\n"
  "backslashes escaped.\n";

// The three forms of SOURCE are those password_from() tells apart by their prefix.
const char sign_help[] =
  "usage: bootimage sign IMAGE -o SIGNED --key KEY --cert CERT [--pass SOURCE]\n"
  "\n"
  "Signs the image for UEFI Secure Boot: an Authenticode signature (PKCS#7, SHA-256) over the\n"
  "whole file, loader, boot image and every module, appended as the PE certificate table.\n"
  "A signature the image already has is replaced; nothing else changes, and the raw entry\n"
  "ignores the table.  KEY and CERT are PEM files; SOURCE gives the key's password as\n"
  "pass:TEXT, env:VARIABLE or file:PATH (its first line).  The firmware starts the image when\n"
  "CERT, or a certificate that issued it, is in its db.\n"
  "\n"
  "The same inputs give the same bytes: the signing time is SOURCE_DATE_EPOCH (seconds since\n"
  "1970) when set, else the time of the commit checked out in IMAGE's folder (git log -1\n"
  "--format=%ct), outside a git tree 1970-01-01.\n";

// One row of the command table; main and cmd_help both search it by name, so a new command needs
// only a row and its function.
struct Command
{
  const char *name;
  const char *help;
  // Gets the arguments behind the command's name, none of them empty and none of them --help or
  // -h, which main deals with first; the result is the exit status.
  int (*run)(const std::vector<std::string> &args);
};

// Prints the reason and the help text to stderr, which keeps stdout free for a command's real
// output, and returns exit_usage so that a caller can leave with "return usage(...)".
int usage(const char *help, const std::string &why)
{
  fprintf(stderr, "bootimage: %s\n\n%s", why.c_str(), help);
  return exit_usage;
}

// The kernel checks of a new image: each fault on a line of its own, then the build stops.
void refuse_faulty_binaries(const std::string &manifest, const std::vector<uint8_t> &image)
{
  // An empty list is the only way to return normally; otherwise the exception passes through
  // cmd_build and skips its write_file.
  std::vector<std::string> faults = check_image_binaries(image);
  if (faults.empty())
    return;
  for (const std::string &f : faults)
    fprintf(stderr, "%s: %s\n", manifest.c_str(), f.c_str());
  // The faults are already on stderr by now, so the exception carries just their number: two
  // faults give two lines and then "2 faults in the kernel or programs".
  throw Error(manifest + ": " + std::to_string(faults.size()) + " fault" + (faults.size() == 1 ? "" : "s") +
              " in the kernel or programs; nothing written ('--no-check' builds without these checks)");
}

// Parses the arguments, loads the manifest, builds the image in memory and puts it through three
// checks before writing it. Each step that fails throws or returns, so the output file is touched
// only by the write_file at the end.
int cmd_build(const std::vector<std::string> &args)
{
  std::string manifest, output, stub = "build/bootstrap.efi";
  bool check_binaries = true;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option that takes a value consumes the next argument whatever it looks like. When it is
    // the last argument the bound check fails and the following branch reports it: "build m.txt
    // -o" ends in "-o needs a value".
    if (args[i] == "--no-check")
      check_binaries = false;
    else if ((args[i] == "-o" || args[i] == "--stub") && i + 1 < args.size()) {
      // The reference selects which string receives the value, and the increment steps over it so
      // that the loop does not read it again as the manifest.
      std::string &to = args[i] == "-o" ? output : stub;
      to = args[++i];
    } else if (args[i] == "-o" || args[i] == "--stub")
      return usage(build_help, args[i] + " needs a value");
    else if (args[i][0] == '-')
      return usage(build_help, "unknown option " + args[i]);
    else if (manifest.empty())
      manifest = args[i];
    else
      return usage(build_help, "more than one manifest");
  }
  if (manifest.empty() || output.empty())
    return usage(build_help, manifest.empty() ? "no manifest" : "no output file (-o IMAGE)");
  std::vector<std::string> warnings;
  // Read before the manifest because the callback below needs the stub's bytes for its size check.
  std::vector<uint8_t> const stub_file = read_file(stub);
  std::vector<Attribute> image_attrs;
  // The callback gets its own copy of the plan together with the modules' sizes. It completes that
  // copy with the image attributes, because they take up room in the image too, and has the
  // resulting size checked; a throw from it ends the build.
  Image_spec plan = load_manifest(manifest, &warnings, [&](Image_spec sized, const std::vector<uint64_t> &sizes) {
    // The identity depends on the output's file name, the manifest's folder and whether the
    // manifest asked for the creator, which is why it can be formed only once the manifest's own
    // settings are known.
    Identity id = identity_from_environment(base_name(output), folder_of(manifest), sized.creator);
    if (!sized.platform.empty())
      id.platform = sized.platform;
    id.qemu = sized.qemu;
    // Kept in the outer variable because the copy in sized is gone when the callback returns.
    image_attrs = standard_attributes(id);
    sized.image_attrs = image_attrs;
    check_image_size(stub_file, sized, sizes, stub);
  });
  for (const std::string &w : warnings)
    fprintf(stderr, "%s\n", w.c_str());
  // Gives the real plan the same attributes the size check counted; computing them anew could let
  // the checked and the built image differ.
  plan.image_attrs = image_attrs;
  std::vector<Range_digest> digests;  // the new image's module digests: not hashed twice
  std::vector<uint8_t> image = build_image(stub_file, plan, stub, &digests);
  // Faults here mean that build_image and verify_image disagree, not that the manifest is wrong,
  // hence the wording as an internal error; the first fault is enough to stop.
  std::vector<std::string> faults = verify_image(image, digests);
  if (!faults.empty())
    throw Error(output + ": internal error, the new image fails its check: " + faults[0]);
  // What the loader refuses of the modules as built (a compressed one with "-nommu", say).
  std::vector<std::string> const refusals = loader_refusals(image, true);
  // With decoding_only set, loader_refusals() skips the refusals of empty and overlapping modules
  // and the search for a kernel, and returns what stops the loader from reading the image or
  // decoding a module. Only the first one is shown.
  if (!refusals.empty())
    throw Error(manifest + ": " + refusals[0] + "; nothing written");
  // --no-check switches off this step alone; the image check and the decoding check above run in
  // every build.
  if (check_binaries)
    refuse_faulty_binaries(manifest, image);
  write_file(output, image);
  printf("%s: %zu modules, %zu bytes\n", output.c_str(), plan.modules.size(), image.size());
  return exit_ok;
}

// Texts from an untrusted image, made safe for a terminal and valid UTF-8: control bytes,
// bytes of 0x80 and above and the backslash itself are written as escapes (\xNN, \\).
std::string printable(const std::string &s)
{
  std::string out;
  // The conversion to unsigned char matters where char is signed: byte 0xe9 would otherwise be
  // negative, pass the test for control bytes as less than 0x20, and be formatted as ffffffe9
  // instead of e9.
  for (char c : s) {
    unsigned char const b = (unsigned char)c;
    // Escaping the backslash keeps the output unambiguous: the escape byte 0x1b prints as \x1b,
    // while a name that really contains those four characters prints as \\x1b.
    if (b == '\\')
      out += "\\\\";
    else if (b < 0x20 || b >= 0x7f) {
      // Five bytes hold the backslash, the x, two hex digits and the terminating zero.
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    } else
      out += c;
  }
  return out;
}

// Opens an image for reading; on faults that stop reading, prints them and returns false.
bool open_image(const std::string &path, std::vector<uint8_t> &file, Image_view &view)
{
  file = read_file(path);
  std::vector<std::string> faults;
  bool ok = read_image(file, view, faults);
  // read_image() can succeed and still list faults; both cases are refused, so that inspect and
  // extract work only on a view without any. cmd_verify calls read_image() itself because it has
  // to go on with a faulty image.
  if (!ok || !faults.empty()) {
    for (const std::string &f : faults)
      fprintf(stderr, "%s: %s\n", path.c_str(), printable(f).c_str());
    fprintf(stderr, "%s: cannot read the image; 'bootimage verify' lists every fault\n", path.c_str());
    return false;
  }
  return true;
}

nlohmann::json attrs_json(const std::vector<Attribute> &attrs)
{
  // Starts as an explicit object so that an empty list prints as {} and not as null. Keys are
  // unique in it: of two attributes with the same key the later one's value stays.
  nlohmann::json j = nlohmann::json::object();
  for (const Attribute &a : attrs)
    j[a.key] = a.value;
  return j;
}

// Indents by two blanks and leaves valid non-ASCII text as it is. JSON's own escaping takes care
// of control bytes, so texts on this path do not go through printable().
std::string dump(const nlohmann::json &j)
{
  // Texts from the image need not be UTF-8; replace what is not rather than fail.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "IMAGE [--json]": returns exit_ok, or the usage status after printing help.
int image_args(const std::vector<std::string> &args, const char *help, std::string &path, bool &json,
               bool *check_binaries = nullptr)
{
  // Sets json and *check_binaries only when the option occurs, so the caller must initialise them,
  // and must pass path empty because an empty path means that no image was seen yet. Without a
  // check_binaries pointer, --no-check is an unknown option, as it is for inspect.
  for (const std::string &a : args) {
    if (a == "--json")
      json = true;
    else if (a == "--no-check" && check_binaries)
      *check_binaries = false;
    else if (a[0] == '-')
      return usage(help, "unknown option " + a);
    else if (path.empty())
      path = a;
    else
      return usage(help, "more than one image");
  }
  return path.empty() ? usage(help, "no image") : exit_ok;
}

int cmd_inspect(const std::vector<std::string> &args)
{
  std::string path;
  bool json = false;
  // Works because exit_ok is 0: any other status, here that of wrong usage, is passed on as the
  // command's own.
  if (int st = image_args(args, inspect_help, path, json))
    return st;
  std::vector<uint8_t> file;
  Image_view v;
  if (!open_image(path, file, v))
    return exit_fail;
  std::vector<std::string> signature_faults;  // verify reports them
  Signature_view sig = read_signature(file, signature_faults);

  // JSON and text come from the same view and signature; the JSON branch prints one object and
  // returns, so nothing of the text form mixes into it.
  if (json) {
    nlohmann::json j;
    j["image"] = path;
    j["size"] = file.size();
    j["loader_cmdline"] = v.loader_cmdline;
    j["image_info"] = {{"offset", v.info_offset}, {"processed_mark", v.processed_mark},
                       {"link_base", v.link_base}, {"loader_end", v.loader_end},
                       {"appended_start", v.appended_start}, {"extra_address", v.extra_address},
                       {"module_header_offset", v.module_header_offset}};
    j["attributes"] = attrs_json(v.image_attrs);
    j["records"] = nlohmann::json::array();
    // The ratio is stored size over RAM size: 1000 bytes stored for 4000 in RAM give 0.25. A RAM
    // size of 0 gives 0.0, since a division by zero would yield a value JSON has no number for.
    for (const Record_view &r : v.records)
      j["records"].push_back({{"index", r.index}, {"kind", r.flags & Boot_image::kind_mask},
                              {"kind_name", kind_name(r.flags)}, {"flags", r.flags}, {"name", r.name},
                              {"size", r.size}, {"ram_size", r.size_uncompressed},
                              {"compressed", r.storage == Boot_image::Stored_lz4},
                              {"ratio", r.size_uncompressed ? double(r.size) / r.size_uncompressed : 0.0},
                              {"offset", r.start}, {"md5", r.md5},
                              {"md5_compressed", r.md5_compressed}, {"cmdline", r.cmdline},
                              {"attributes", attrs_json(r.attrs)}});
    j["placement"] = placement_json(file, v);
    // The key is there for unsigned images too, as null, so a reader of the JSON can test its
    // value without testing for its presence.
    j["signature"] = nullptr;
    if (sig.present)
      j["signature"] = {{"offset", sig.table_offset}, {"size", sig.table_size}, {"signer", sig.signer},
                        {"issuer", sig.issuer}, {"digest", sig.digest_algorithm}, {"signing_time", sig.signing_time}};
    printf("%s\n", dump(j).c_str());
    return exit_ok;
  }

  printf("image:                %s (%zu bytes)\n", path.c_str(), file.size());
  printf("loader command line:  %s\n", printable(v.loader_cmdline).c_str());
  // The casts make the arguments fit %llx on platforms where uint64_t is unsigned long.
  printf("image info block:     at 0x%llx, appended area at 0x%llx, module header at 0x%llx\n",
         (unsigned long long)v.info_offset, (unsigned long long)v.appended_start,
         (unsigned long long)v.module_header_offset);
  printf("image attributes:\n");
  for (const Attribute &a : v.image_attrs)
    printf("  %-22s %s\n", printable(a.key).c_str(), printable(a.value).c_str());
  printf("records: %u\n", v.num_mods);
  printf("  %3s %-8s %10s %10s %-32s %s\n", "#", "kind", "size", "offset", "md5", "name");
  // Texts taken from the image pass through printable() before they reach the terminal, digests
  // included, because those are strings read from the file as well.
  for (const Record_view &r : v.records) {
    printf("  %3u %-8s %10u 0x%08llx %-32s %s\n", r.index, kind_name(r.flags), r.size, (unsigned long long)r.start,
           printable(r.md5).c_str(), printable(r.name).c_str());
    printf("      cmdline: %s\n", printable(r.cmdline).c_str());
    // A plain module gets no "stored" line; the line appears for an LZ4 frame and for a module
    // whose sizes differ without its contents being a frame.
    if (r.storage == Boot_image::Stored_lz4)
      printf("      stored:  LZ4 frame of %u bytes, %u bytes in RAM (ratio %.3f), stored digest %s\n", r.size,
             r.size_uncompressed, double(r.size) / r.size_uncompressed, printable(r.md5_compressed).c_str());
    else if (r.storage == Boot_image::Stored_unknown)
      printf("      stored:  %u bytes, %u bytes in RAM, but no LZ4 frame (the loader stops)\n", r.size,
             r.size_uncompressed);
    for (const Attribute &a : r.attrs)
      printf("      attr:    %s %s\n", printable(a.key).c_str(), printable(a.value).c_str());
  }
  if (!sig.present)
    printf("signature:            none\n");
  else
    printf("signature:            %llu bytes at 0x%llx, %s digest, signed by %s (issuer %s)%s%s\n",
           (unsigned long long)sig.table_size, (unsigned long long)sig.table_offset,
           printable(sig.digest_algorithm).c_str(), printable(sig.signer).c_str(), printable(sig.issuer).c_str(),
           sig.signing_time.empty() ? "" : ", at ", sig.signing_time.c_str());
  return exit_ok;
}

// Gathers faults from the binaries' and layout checks and from the signature, and warnings from
// the boot outlook and the deviations. Only faults decide the exit status; a warning changes the
// wording and as_built.
int cmd_verify(const std::vector<std::string> &args)
{
  std::string path, cert;
  bool json = false, check_binaries = true;
  std::vector<std::string> rest;
  // Takes --cert and its value out first, because image_args() knows only options without a value
  // and would take the certificate's path for a second image.
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] != "--cert")
      rest.push_back(args[i]);
    else if (i + 1 < args.size())
      cert = args[++i];
    else
      return usage(verify_help, "--cert needs a value");
  if (int st = image_args(rest, verify_help, path, json, &check_binaries))
    return st;
  std::vector<uint8_t> const file = read_file(path);
  std::vector<std::string> deviations;
  // Both this call and check_signature() add to deviations, so the list must be complete before
  // the warnings are merged below.
  std::vector<std::string> faults = verify_all(file, check_binaries, &deviations);
  for (std::string &f : check_signature(file, cert, &deviations))
    faults.push_back(std::move(f));
  // What the loader would warn about at boot: no fault, but not the system as built.
  Image_view view;
  std::vector<std::string> unread;
  // The outlook is worked out only for an image whose records can be read; otherwise it stays a
  // default one, without warnings of its own.
  Boot_outlook const outlook = read_image(file, view, unread) ? boot_outlook(file) : Boot_outlook{};
  std::vector<std::string> warnings = outlook.warnings;
  warnings.insert(warnings.end(), deviations.begin(), deviations.end());
  if (json) {
    // The outer braces hold pairs that each begin with a string, which the JSON library turns into
    // an object rather than an array. as_built also requires that there are no faults, whatever
    // the outlook says.
    printf("%s\n", dump({{"image", path}, {"ok", faults.empty()}, {"faults", faults}, {"warnings", warnings},
                         {"as_built", faults.empty() && outlook.as_built}})
                       .c_str());
  } else {
    // The text form keeps the two kinds of warning apart, what the loader would say at boot and
    // what deviates in the file, while the JSON form joins them in one list.
    for (const std::string &w : outlook.warnings)
      printf("%s: the loader warns: %s\n", path.c_str(), printable(w).c_str());
    for (const std::string &w : deviations)
      printf("%s: warning: %s\n", path.c_str(), printable(w).c_str());
    for (const std::string &f : faults)
      printf("%s: %s\n", path.c_str(), printable(f).c_str());
    // Three endings: sound and booted as built, sound but booted differently, and faulty. The
    // middle one counts only the loader's warnings, not the deviations printed above it, and still
    // exits with 0.
    if (faults.empty() && outlook.as_built)
      printf("%s: ok\n", path.c_str());
    else if (faults.empty())
      printf("%s: ok, but the loader does not boot it as built (%zu warning%s)\n", path.c_str(),
             outlook.warnings.size(), outlook.warnings.size() == 1 ? "" : "s");
    else
      printf("%s: %zu fault%s\n", path.c_str(), faults.size(), faults.size() == 1 ? "" : "s");
  }
  return faults.empty() ? exit_ok : exit_fail;
}

// Runs in three passes over the records: all names are checked, then all modules decoded, then all
// files written. Merging the passes would leave some files in DIR when a later record turns out to
// be bad.
int cmd_extract(const std::vector<std::string> &args)
{
  std::vector<std::string> plain;
  bool fat = false;
  for (const std::string &a : args) {
    if (a == "--fat")
      fat = true;
    else if (a[0] == '-')
      return usage(extract_help, "unknown option " + a);
    else
      plain.push_back(a);
  }
  if (plain.size() != 2)
    return usage(extract_help, "expected IMAGE and DIR");
  const std::string &path = plain[0], &dir = plain[1];
  std::vector<uint8_t> file;
  Image_view v;
  if (!open_image(path, file, v))
    return exit_fail;
  // Every name is checked against the folder's file system before anything is written.
  Name_rules const rules = fat ? Name_rules::Fat : name_rules_at(dir);
  // Tells the user why FAT's rules apply, the option or the folder itself; it is empty under the
  // plain rules, and the messages below append it unconditionally.
  const char *const on = fat ? " (--fat)" : rules == Name_rules::Fat ? " (DIR is on FAT)" : "";
  std::set<std::string> names;
  std::vector<std::string> all;
  for (const Record_view &r : v.records) {
    std::string const fault = file_name_fault(r.name, rules);
    if (!fault.empty())
      throw Error(path + ": record " + std::to_string(r.index) + ": '" + printable(r.name) + "' " + fault + on);
    // insert() reports false for a name already in the set. Without this stop the second module
    // would be written to the same path as the first.
    if (!names.insert(r.name).second)
      throw Error(path + ": record " + std::to_string(r.index) + ": a second module named '" + printable(r.name) + "'");
    // Gets one entry per record in the same order, so a position that case_collisions() returns
    // for it can index v.records too.
    all.push_back(r.name);
  }
  // Names such as "Init.cfg" and "init.cfg" pass the test for duplicates above, which compares
  // exact bytes, but would be one file on FAT.
  if (rules == Name_rules::Fat)
    for (auto const &c : case_collisions(all))
      throw Error(path + ": records " + std::to_string(v.records[c.first].index) + " and " +
                  std::to_string(v.records[c.second].index) + ": '" + printable(all[c.first]) + "' and '" +
                  printable(all[c.second]) + "' differ only in case, one file on FAT" + on);
  // Every module is decoded before anything is written.
  std::vector<std::vector<uint8_t>> contents(v.records.size());
  // Decoded contents are stored under the record's index, which must therefore run from 0 to the
  // number of records less one. All modules are in memory at once, so the memory needed is the sum
  // of their decoded sizes.
  for (const Record_view &r : v.records) {
    std::string why;
    if (!module_contents(file, r, contents[r.index], why))
      throw Error(path + ": record " + std::to_string(r.index) + " '" + printable(r.name) + "': " + printable(why));
  }
  // An existing DIR is fine. EEXIST also comes back when the path is something other than a
  // folder, and then the first write_file has to fail instead. Only the last component is created;
  // a missing parent is an error.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw Error(dir + ": " + strerror(errno));
  for (const Record_view &r : v.records) {
    std::string out = dir + "/" + r.name;
    try {
      write_file(out, contents[r.index]);
    } catch (const Error &e) {
      // The error is thrown again with its text escaped, because main prints messages as they are.
      throw Error(printable(e.what()));  // the path holds the module's name
    }
    printf("%s/%s\n", dir.c_str(), printable(r.name).c_str());
  }
  return exit_ok;
}

// The key's password from "pass:TEXT", "env:VARIABLE" or "file:PATH" (its first line).
std::string password_from(const std::string &source)
{
  // Everything behind the first colon belongs to the password, further colons and blanks included.
  if (source.compare(0, 5, "pass:") == 0)
    return source.substr(5);
  // The variable's name starts behind the four characters of the prefix. A variable that is set
  // but empty counts as an empty password; only an unset one is an error.
  if (source.compare(0, 4, "env:") == 0) {
    const char *v = getenv(source.c_str() + 4);
    if (!v)
      throw Error("--pass " + source + ": the variable is not set");
    return v;
  }
  if (source.compare(0, 5, "file:") == 0) {
    std::vector<uint8_t> text = read_file(source.substr(5));
    std::string s(text.begin(), text.end());
    // Cutting at the first CR or LF handles both kinds of line end: "abc\r\n" gives "abc". Without
    // a line end find_first_of() returns npos, and the whole text is taken.
    return s.substr(0, s.find_first_of("\r\n"));
  }
  throw Error("--pass " + source + ": expected pass:TEXT, env:VARIABLE or file:PATH");
}

int cmd_sign(const std::vector<std::string> &args)
{
  std::string image, output, key, cert, pass;
  for (size_t i = 0; i < args.size(); ++i) {
    // Maps an option to the string it fills; null means the argument is no option with a value, so
    // it is either unknown or the image. An option given twice keeps its last value.
    std::string *to = args[i] == "-o" ? &output : args[i] == "--key" ? &key : args[i] == "--cert" ? &cert
                    : args[i] == "--pass" ? &pass : nullptr;
    if (to && i + 1 < args.size())
      *to = args[++i];
    else if (to)
      return usage(sign_help, args[i] + " needs a value");
    else if (args[i][0] == '-')
      return usage(sign_help, "unknown option " + args[i]);
    else if (image.empty())
      image = args[i];
    else
      return usage(sign_help, "more than one image");
  }
  if (image.empty() || output.empty() || key.empty() || cert.empty())
    return usage(sign_help, image.empty() ? "no image" : output.empty() ? "no output file (-o SIGNED)"
                            : "a key and a certificate are needed (--key, --cert)");
  // The key, certificate and password are loaded before the image is read, so a wrong password
  // ends the command early. Without --pass the key is loaded with an empty password.
  Signing_key_ptr k = load_signing_key(key, cert, pass.empty() ? "" : password_from(pass));
  // The signing time is derived from the image's folder, not from the clock, which keeps repeated
  // signing of the same input reproducible. The signed image is complete in memory before the
  // output is opened for writing.
  std::vector<uint8_t> signed_image = sign_image(read_file(image), *k, build_time(folder_of(image)));
  write_file(output, signed_image);
  printf("%s: signed, %zu bytes\n", output.c_str(), signed_image.size());
  return exit_ok;
}

// Declared ahead because the table below names this function, and the function in turn searches
// the table.
int cmd_help(const std::vector<std::string> &args);

const Command commands[] = {
  {"build", build_help, cmd_build},
  {"inspect", inspect_help, cmd_inspect},
  {"verify", verify_help, cmd_verify},
  {"extract", extract_help, cmd_extract},
  {"sign", sign_help, cmd_sign},
  {"help", general_help, cmd_help},
};

// Help that was asked for goes to stdout with status 0, unlike usage(), which writes to stderr.
// Only the first argument is looked at, and "help help" prints the general text.
int cmd_help(const std::vector<std::string> &args)
{
  if (args.empty()) {
    fputs(general_help, stdout);
    return exit_ok;
  }
  for (const Command &c : commands)
    if (args[0] == c.name) {
      fputs(c.help, stdout);
      return exit_ok;
    }
  return usage(general_help, "unknown command '" + args[0] + "'");
}

} // namespace

// Resolves the command and deals with help and empty arguments for all commands alike, then runs
// it and turns an Error into status 1.
int main(int argc, char **argv)
{
  if (argc < 2)
    return usage(general_help, "no command");
  std::string name = argv[1];
  if (name == "--help" || name == "-h")
    return cmd_help({});
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command &c : commands) {
    if (name != c.name)
      continue;
    // Looks for --help among all arguments before the command parses any, so it wins even when the
    // rest of the line is wrong or incomplete.
    for (const std::string &a : args)
      if (a == "--help" || a == "-h") {
        fputs(c.help, stdout);
        return exit_ok;
      }
    // The commands use an empty string to mean "not given yet". An empty argument, say from an
    // unset shell variable, would look like a missing one and let a later argument take its place,
    // so it is refused here.
    for (const std::string &a : args)
      if (a.empty())
        return usage(c.help, "empty argument");
    // Only Error is turned into a message here; the status a command returns, that of wrong usage
    // included, passes through unchanged.
    try {
      return c.run(args);
    } catch (const Error &e) {
      fprintf(stderr, "%s\n", e.what());
      return exit_fail;
    }
  }
  return usage(general_help, "unknown command '" + name + "'");
}
