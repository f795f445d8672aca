// The image builder's command line, run as scripts run it.
#include <lz4frame.h>

#include "bootimage_test_support.h"

namespace {
struct Cli_result { int status; std::string out, err; };

Cli_result run(const std::string &args, const std::string &env = "SOURCE_DATE_EPOCH=0 BOOTIMAGE_HOST=h BOOTIMAGE_USER=u BOOTIMAGE_NAME=n")
{
  Temp_dir d;
  std::string cmd = "env " + env + " " BUILD_DIR "/bootimage " + args + " >" + (d.path / "out").string() + " 2>" +
                    (d.path / "err").string();
  int st = system(cmd.c_str());
  auto slurp = [](const fs::path &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(d.path / "out"), slurp(d.path / "err")};
}
} // namespace

TEST(BootimageCli, BuildInspectExtractRoundTrip)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  fs::create_directory(d.path / "bin");
  // Contents that would show a lost or shifted byte: a binary pattern, a one-byte file, a file
  // of exactly one page.
  std::vector<uint8_t> kernel(9000);
  for (size_t i = 0; i < kernel.size(); ++i)
    kernel[i] = uint8_t(i * 31 + i / 256);
  struct File { const char *path; std::vector<uint8_t> data; };
  const File files[] = {{"bin/kernel.elf", kernel}, {"tessel", {0x7f}}, {"bin/root", std::vector<uint8_t>(4096, 0)}};
  for (const File &f : files)
    d.write(f.path, f.data);
  std::string manifest = d.write("sys.manifest", "cmdline bootstrap -wait\n"
                                                 "creator\n"
                                                 "kernel bin/kernel.elf -serial_esc\n"
                                                 "  attr nodes 0-1\n"
                                                 "tessel tessel\n"
                                                 "roottask bin/root a b\n");
  std::string image = (d.path / "out.efi").string();
  // The binaries are byte patterns, not ELF files: the kernel checks are left out.
  Cli_result b = run("build " + manifest + " -o " + image + " --stub " + stub + " --no-check");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(b.out, image + ": 3 modules, " + std::to_string(fs::file_size(image)) + " bytes\n");

  // The output's own name is an input (the emulator command line names it), so the second
  // build goes to another folder.
  fs::create_directory(d.path / "again");
  std::string image2 = (d.path / "again" / "out.efi").string();
  Cli_result again = run("build " + manifest + " -o " + image2 + " --stub " + stub + " --no-check");
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(read_file(image), read_file(image2));

  Cli_result v = run("verify --no-check " + image);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, image + ": ok\n");

  Cli_result i = run("inspect --json " + image);
  ASSERT_EQ(i.status, 0) << i.err;
  nlohmann::json j = nlohmann::json::parse(i.out);
  EXPECT_EQ(j["loader_cmdline"], "bootstrap -wait");
  EXPECT_EQ(j["attributes"]["wzi:creation-date"], "1970-01-01 00:00:00 UTC +0000");
  EXPECT_EQ(j["attributes"]["wzi:creation-host"], "h");
  EXPECT_EQ(j["attributes"]["wzi:modification-name"], "n");
  ASSERT_EQ(j["records"].size(), 3u);
  const char *kinds[] = {"kernel", "tessel", "roottask"};
  const char *cmdlines[] = {"kernel.elf -serial_esc", "tessel", "root a b"};
  for (unsigned k = 0; k < 3; ++k) {
    EXPECT_EQ(j["records"][k]["index"], k);
    EXPECT_EQ(j["records"][k]["kind"], k + 1);
    EXPECT_EQ(j["records"][k]["kind_name"], kinds[k]);
    EXPECT_EQ(j["records"][k]["cmdline"], cmdlines[k]);
    EXPECT_EQ(j["records"][k]["size"], files[k].data.size());
    EXPECT_EQ(j["records"][k]["md5"], md5_hex(files[k].data.data(), files[k].data.size()));
    EXPECT_EQ(j["records"][k]["offset"].get<uint64_t>() % 4096, 0u);
  }
  EXPECT_EQ(j["records"][0]["attributes"]["nodes"], "0-1");

  Cli_result x = run("extract " + image + " " + (d.path / "x").string());
  ASSERT_EQ(x.status, 0) << x.err;
  for (unsigned k = 0; k < 3; ++k) {
    std::string name = j["records"][k]["name"];
    EXPECT_EQ(read_file((d.path / "x" / name).string()), files[k].data) << name;
  }

  Cli_result t = run("inspect " + image);
  ASSERT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("loader command line:  bootstrap -wait\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("      cmdline: root a b\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("      attr:    nodes 0-1\n"), std::string::npos) << t.out;
}

// Two modules of 2.5 GiB each (sparse files: nothing stored) make an image past the PE
// headers' 32-bit sizes.  The build refuses it from the files' sizes alone: neither file is
// read (the folder's watch sees no read of them), and nothing is written.
TEST(BootimageCli, AnImageTooLargeForThePeHeadersIsRefusedBeforeAnyModuleIsRead)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  for (const char *name : {"a", "b"}) {
    int fd = open((d.path / name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(5) << 29), 0);
    close(fd);
  }
  std::string m = d.write("m", "kernel a\nmodule b\n");
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, d.path.c_str(), IN_ACCESS), 0);

  Cli_result r = run("build " + m + " -o " + (d.path / "out.efi").string() + " --stub " + stub + " --no-check");
  EXPECT_EQ(r.status, 1);
  std::smatch size;
  ASSERT_TRUE(std::regex_match(r.err, size, std::regex("image of ([0-9]+) bytes does not fit the PE headers' "
                                                       "32-bit sizes\n")))
    << r.err;
  EXPECT_GT(std::stoull(size[1]), 5ull << 30);

  std::set<std::string> read;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (char *p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
      read.insert(reinterpret_cast<inotify_event *>(p)->name);
  close(watch);
  EXPECT_EQ(read.count("m"), 1u);   // the watch sees reads: the manifest's
  EXPECT_EQ(read.count("a") + read.count("b"), 0u);
  EXPECT_EQ(names_in(d.path), (std::set<std::string>{"a", "b", "m", "stub.efi"}));
}

// A module may have the longest name a file can have (255 bytes): the image builds and extract
// writes the module under that name, with no temporary name longer than it.
TEST(BootimageCli, AModuleNamedWithTheLongestFileNameIsExtracted)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  std::string const name(255, 'n');
  std::vector<uint8_t> const contents = {1, 2, 3};
  d.write(name, contents);
  std::string m = d.write("m", "module " + name + "\n");
  std::string image = (d.path / "out.efi").string();
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub).status, 0);
  Cli_result x = run("extract " + image + " " + (d.path / "x").string());
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(names_in(d.path / "x"), std::set<std::string>{name});
  EXPECT_EQ(read_file((d.path / "x" / name).string()), contents);
}

// A build killed while it writes the image (here by the file size limit, which ends it with
// SIGXFSZ half way) leaves nothing behind: no output and no temporary file.
TEST(BootimageCli, ABuildKilledWhileItWritesLeavesNothing)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  d.write("big", std::vector<uint8_t>(256 << 10, 0x5a));
  std::string m = d.write("m", "module big\n");
  std::set<std::string> const before = names_in(d.path);
  std::string const cmd = "ulimit -f 128; exec " BUILD_DIR "/bootimage build " + m + " -o " +
                          (d.path / "out.efi").string() + " --stub " + stub + " 2>/dev/null";
  int st = system(("sh -c '" + cmd + "'").c_str());
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGXFSZ);   // the shell's status of a child ended by a signal
  EXPECT_EQ(names_in(d.path), before);
}

TEST(BootimageCli, FailuresLeaveNoOutputAndExitNonZero)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  d.write("k", "k");
  std::string image = (d.path / "out.efi").string();
  struct Case { std::string manifest; std::string stub; int status; std::string err; };
  std::string m = (d.path / "m").string();
  const Case cases[] = {
    {"kernel k\nfrobnicate x\n", stub, 1,
     m + ":2: unknown keyword 'frobnicate' (expected cmdline, creator, platform, qemu, kernel, tessel, roottask, module, attr or compress)\n"},
    {"kernel k\nmodule absent\n", stub, 1,
     m + ":2: cannot read module: " + (d.path / "absent").string() + ": No such file or directory\n"},
    {"kernel k\n", (d.path / "k").string(), 1,
     (d.path / "k").string() + ": not a flat PE32+ AArch64 image: no \"MZ\" signature\n"},
    {"kernel k\n", stub, 1,
     m + ": kernel 'k': file format: expected an ELF file (its first bytes 7f 45 4c 46), found 1 bytes "
         "(the boot stops with \"Could not gather load section infos (no ELF executable)\") "
         "(see docs/kernel-contract.md#elf-files)\n" +
     m + ": 1 fault in the kernel or programs; nothing written ('--no-check' builds without these checks)\n"},
  };
  for (const Case &c : cases) {
    d.write("m", c.manifest);
    Cli_result r = run("build " + m + " -o " + image + " --stub " + c.stub);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(d.path))
      left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"k", "m", "stub.efi"}));  // no output, no temporary file
  }

  // Without a kernel: built, with a warning.
  d.write("m", "module k\n");
  Cli_result w = run("build " + m + " -o " + image + " --stub " + stub);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.err, m + ": warning: no kernel module; the loader will stop with \"No kernel module available\"\n");

  // verify names the kernel's faults too, unless told not to check the binaries.
  d.write("m", "kernel k\n");
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub + " --no-check").status, 0);
  Cli_result vk = run("verify " + image);
  EXPECT_EQ(vk.status, 1);
  EXPECT_EQ(vk.out, image + ": kernel 'k': file format: expected an ELF file (its first bytes 7f 45 4c 46), found 1 "
                    "bytes (the boot stops with \"Could not gather load section infos (no ELF executable)\") "
                    "(see docs/kernel-contract.md#elf-files)\n" + image + ": 1 fault\n");
  EXPECT_EQ(run("verify --no-check " + image).out, image + ": ok\n");
  // A second root task: no fault, but the loader leaves it out and says so; verify says it too.
  d.write("m", "kernel k\nroottask k\nroottask k\n");
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub + " --no-check").status, 0);
  Cli_result vw = run("verify --no-check " + image);
  EXPECT_EQ(vw.status, 0);
  EXPECT_EQ(vw.out, image + ": the loader warns: Module 2 'k' is a second roottask for node 0 and is not loaded: "
                    "node 0's is module 1 'k'\n" + image + ": ok, but the loader does not boot it as built (1 warning)\n");
  nlohmann::json const vwj = nlohmann::json::parse(run("verify --no-check --json " + image).out);
  EXPECT_EQ(vwj["as_built"], false);
  EXPECT_EQ(vwj["warnings"].size(), 1u);
  d.write("m", "module k\n");
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub).status, 0);

  // verify names the file and each fault, the loader's refusal of an image without a kernel
  // among them, and exits 1.
  std::vector<uint8_t> bad = read_file(image);
  bad[bad.size() - 4096] ^= 0xff;  // the module's first byte
  std::string bad_path = d.write("bad.efi", bad);
  Cli_result v = run("verify " + bad_path);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out.rfind(bad_path + ": record 0 (k): digest mismatch: ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("\n" + bad_path + ": the loader stops: \"No kernel module available\": no record of kind 1 "
                       "(kernel) for node 0\n" + bad_path + ": 2 faults\n"),
            std::string::npos)
    << v.out;
  Cli_result vj = run("verify --json " + bad_path);
  EXPECT_EQ(vj.status, 1);
  EXPECT_EQ(nlohmann::json::parse(vj.out)["ok"], false);

  Cli_result stubonly = run("inspect " + stub);
  EXPECT_EQ(stubonly.status, 1);
  EXPECT_NE(stubonly.err.find("no filled-in image info block"), std::string::npos) << stubonly.err;
}

// Names and command lines from an image reach the terminal escaped (control bytes, bytes of
// 0x80 and above, the backslash), so the output is plain text and valid UTF-8; extract writes
// the files under their real names and replaces no link planted at one of them.
TEST(BootimageCli, UntrustedTextsAreEscaped)
{
  Temp_dir d;
  Image_spec plan;
  plan.loader_cmdline = "bootstrap \x07-wait";
  plan.modules.push_back({Boot_image::Kind_kernel, "k\x1b[2J", "k\x1b[2J a\\b", bytes("K"), {}});
  plan.modules.push_back({Boot_image::Kind_other, "caf\xc3\xa9\xff", "caf\xc3\xa9\xff", bytes("M"), {}});
  const std::string image = d.write("img.efi", build_image(pe_stub::make(), plan));
  auto plain = [](const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
  };

  Cli_result i = run("inspect " + image);
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_TRUE(plain(i.out)) << i.out;
  EXPECT_NE(i.out.find("loader command line:  bootstrap \\x07-wait\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find(" k\\x1b[2J\n      cmdline: k\\x1b[2J a\\\\b\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find(" caf\\xc3\\xa9\\xff\n"), std::string::npos) << i.out;

  const std::string dir = (d.path / "x").string();
  Cli_result x = run("extract " + image + " " + dir);
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, dir + "/k\\x1b[2J\n" + dir + "/caf\\xc3\\xa9\\xff\n");
  EXPECT_EQ(read_file(dir + "/k\x1b[2J"), bytes("K"));
  EXPECT_EQ(read_file(dir + "/caf\xc3\xa9\xff"), bytes("M"));

  const std::string target = d.write("target", "precious");
  fs::remove(dir + "/k\x1b[2J");
  fs::create_symlink(target, dir + "/k\x1b[2J");
  Cli_result l = run("extract " + image + " " + dir);
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, dir + "/k\\x1b[2J: is a symbolic link; only a regular file is replaced\n");
  EXPECT_EQ(read_file(target), bytes("precious"));
}

// Names onto FAT (the SD card's file system; --fat asks for its rules where the folder is not
// on it): a name FAT cannot hold and two names that differ only in case are refused before
// anything is written, even behind modules with good names.  On the folder's own file system
// (case-sensitive) both case variants are written.
TEST(BootimageCli, ExtractChecksEveryNameAgainstTheFileSystemBeforeWriting)
{
  struct Case { std::vector<std::string> names; const char *fault; };
  const Case cases[] = {
    {{"a.txt", "b.txt", "c.txt", "a:b.txt"}, "record 3: 'a:b.txt' holds ':', which FAT does not allow in names (--fat)\n"},
    {{"Hello.txt", "hello.txt"}, "records 0 and 1: 'Hello.txt' and 'hello.txt' differ only in case, one file on FAT (--fat)\n"},
    {{"a", "x\x01y"}, "record 1: 'x\\x01y' holds the control byte \\x01, which FAT does not allow in names (--fat)\n"},
    {{"trailing."}, "record 0: 'trailing.' ends in a dot or a blank, which FAT drops from names (--fat)\n"},
  };
  for (const Case &c : cases) {
    Temp_dir d;
    Image_spec plan;
    for (const std::string &n : c.names)
      plan.modules.push_back({Boot_image::Kind_other, n, n, bytes("M"), {}});
    const std::string image = d.write("img.efi", build_image(pe_stub::make(), plan));
    const std::string dir = (d.path / "x").string();
    Cli_result x = run("extract --fat " + image + " " + dir);
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, image + ": " + c.fault);
    EXPECT_FALSE(fs::exists(dir)) << c.names.back();
  }
  Temp_dir d;
  Image_spec plan;
  for (const char *n : {"Hello.txt", "hello.txt", "a:b.txt"})
    plan.modules.push_back({Boot_image::Kind_other, n, n, bytes(n), {}});
  const std::string image = d.write("img.efi", build_image(pe_stub::make(), plan));
  Cli_result x = run("extract " + image + " " + (d.path / "x").string());
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(names_in(d.path / "x"), (std::set<std::string>{"Hello.txt", "hello.txt", "a:b.txt"}));
}

// The build warns about module names that cannot be files on the SD card's FAT, or are one
// file there, and builds the image anyway.
TEST(BootimageCli, BuildWarnsAboutNamesFatCannotKeepApart)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  for (const char *n : {"Hello.txt", "hello.txt", "a?b", "ok-name"})
    d.write(n, "M");
  std::string m = d.write("m", "module Hello.txt\nmodule a?b\nmodule hello.txt\nmodule ok-name\n");
  Cli_result r = run("build " + m + " -o " + (d.path / "out.efi").string() + " --stub " + stub + " --no-check");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(m + ":2: warning: the module name 'a?b' holds '?', which FAT does not allow in names\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find(m + ":3: warning: the module names 'Hello.txt' and 'hello.txt' differ only in case, "
                       "one file on FAT\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ok-name"), std::string::npos) << r.err;
}

// Each character FAT's long names refuse, control bytes, and the endings FAT drops; blanks,
// dots inside and bytes above 0x7f are fine.  Under Linux's own rules only '/' and the empty
// and dot names are refused.
TEST(FileNames, FatAndPosixRules)
{
  for (char c : std::string("\"*:<>?\\|\x1f\x01"))
    EXPECT_NE(file_name_fault(std::string("a") + c + "b", Name_rules::Fat), "") << int(c);
  for (const char *bad : {"a.", "a ", ".", "..", "", "a/b"})
    EXPECT_NE(file_name_fault(bad, Name_rules::Fat), "") << bad;
  EXPECT_NE(file_name_fault(std::string(256, 'n'), Name_rules::Fat), "");
  for (const char *good : {"a b.c.d", "caf\xc3\xa9", "x-y_z+1", "[]{}", ".hidden"})
    EXPECT_EQ(file_name_fault(good, Name_rules::Fat), "") << good;
  EXPECT_EQ(file_name_fault(std::string(255, 'n'), Name_rules::Fat), "");
  for (const char *good : {"a:b", "a\\b", "a.", "x\x01"})
    EXPECT_EQ(file_name_fault(good, Name_rules::Posix), "") << good;
  for (const char *bad : {".", "..", "", "a/b"})
    EXPECT_NE(file_name_fault(bad, Name_rules::Posix), "") << bad;
  EXPECT_EQ(case_collisions({"A", "b", "a", "B", "c", "A"}),
            (std::vector<std::pair<size_t, size_t>>{{0, 2}, {1, 3}}));
  Temp_dir d;
  EXPECT_EQ(name_rules_at((d.path / "not" / "yet").string()), Name_rules::Posix);
}

TEST(BootimageCli, UsageAndHelp)
{
  struct Case { const char *args; int status; const char *out_prefix, *err_prefix; };
  const Case cases[] = {
    {"", 2, "", "bootimage: no command\n\nusage: bootimage COMMAND"},
    {"--help", 0, "usage: bootimage COMMAND", ""},
    {"frob", 2, "", "bootimage: unknown command 'frob'\n"},
    {"build --help", 0, "usage: bootimage build MANIFEST -o IMAGE [--stub PATH] [--no-check]\n", ""},
    {"help build", 0, "usage: bootimage build MANIFEST", ""},
    {"inspect --help", 0, "usage: bootimage inspect IMAGE [--json]\n", ""},
    {"verify -h", 0, "usage: bootimage verify IMAGE [--json] [--no-check] [--cert CERT]\n", ""},
    {"verify a --cert", 2, "", "bootimage: --cert needs a value\n"},
    {"sign --help", 0, "usage: bootimage sign IMAGE -o SIGNED --key KEY --cert CERT [--pass SOURCE]\n", ""},
    {"sign a -o b --key k", 2, "", "bootimage: a key and a certificate are needed (--key, --cert)\n"},
    {"extract --help", 0, "usage: bootimage extract [--fat] IMAGE DIR\n", ""},
    {"build m", 2, "", "bootimage: no output file (-o IMAGE)\n"},
    {"build m -o", 2, "", "bootimage: -o needs a value\n"},
    {"inspect a b", 2, "", "bootimage: more than one image\n"},
    {"extract a", 2, "", "bootimage: expected IMAGE and DIR\n"},
  };
  for (const Case &c : cases) {
    Cli_result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << c.args << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.args << ": " << r.err;
  }
  EXPECT_NE(run("build --help").out.find("SOURCE_DATE_EPOCH"), std::string::npos);
}

// "compress lz4": a module that shrinks is stored as an LZ4 frame (decoded here by liblz4's
// frame decoder, not the loader's), its record carrying the stored size and digest and the RAM
// size and digest; one that does not shrink is stored as it is, its record as without the line.
// inspect shows both sizes, extract and verify decode.
TEST(BootimageCli, CompressedModulesRoundTrip)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  std::string text;
  for (int line = 0; text.size() < 300000; ++line)
    text += "line " + std::to_string(line) + " of a file that compresses well\n";
  std::vector<uint8_t> const shrinks(text.begin(), text.end());
  std::mt19937 rng(5);
  std::vector<uint8_t> noise(50000);
  for (uint8_t &b : noise)
    b = uint8_t(rng());
  d.write("kernel", shrinks);
  d.write("noise", noise);
  std::string manifest = d.write("m", "compress lz4\nkernel kernel\nmodule noise\n");
  std::string image = (d.path / "out.efi").string();
  Cli_result b = run("build " + manifest + " -o " + image + " --stub " + stub + " --no-check");
  ASSERT_EQ(b.status, 0) << b.err;

  std::vector<uint8_t> const f = read_file(image);
  Image_view v;
  std::vector<std::string> faults;
  ASSERT_TRUE(read_image(f, v, faults));
  const Record_view &k = v.records[0], &n = v.records[1];
  std::vector<uint8_t> const frame(f.begin() + long(k.start), f.begin() + long(k.start + k.size));
  EXPECT_EQ(0x184D2204u, le(f, k.start, 4));
  EXPECT_EQ(k.size_uncompressed, shrinks.size());
  EXPECT_LT(k.size, shrinks.size() / 4);
  EXPECT_EQ(k.md5, md5_hex(shrinks.data(), shrinks.size()));
  EXPECT_EQ(k.md5_compressed, md5_hex(frame.data(), frame.size()));
  LZ4F_dctx *dctx = nullptr;
  ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
  std::vector<uint8_t> decoded(shrinks.size() + 1);
  size_t out_size = decoded.size(), in_size = frame.size();
  size_t const left = LZ4F_decompress(dctx, decoded.data(), &out_size, frame.data(), &in_size, nullptr);
  LZ4F_freeDecompressionContext(dctx);
  EXPECT_EQ(0u, left) << "the frame does not end where the stored bytes do";
  decoded.resize(out_size);
  EXPECT_EQ(decoded, shrinks);
  EXPECT_EQ(n.size, noise.size());
  EXPECT_EQ(n.size_uncompressed, noise.size());
  EXPECT_EQ(n.md5_compressed, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + long(n.start), f.begin() + long(n.start + n.size)), noise);

  Cli_result i = run("inspect --json " + image);
  ASSERT_EQ(i.status, 0) << i.err;
  nlohmann::json j = nlohmann::json::parse(i.out);
  EXPECT_EQ(j["records"][0]["size"], k.size);
  EXPECT_EQ(j["records"][0]["ram_size"], shrinks.size());
  EXPECT_EQ(j["records"][0]["compressed"], true);
  EXPECT_DOUBLE_EQ(j["records"][0]["ratio"].get<double>(), double(k.size) / double(shrinks.size()));
  EXPECT_EQ(j["records"][1]["compressed"], false);
  Cli_result t = run("inspect " + image);
  char line[200];
  snprintf(line, sizeof line, "      stored:  LZ4 frame of %u bytes, %zu bytes in RAM (ratio %.3f), stored digest %s\n",
           k.size, shrinks.size(), double(k.size) / double(shrinks.size()), k.md5_compressed.c_str());
  EXPECT_NE(t.out.find(line), std::string::npos) << t.out;

  Cli_result x = run("extract " + image + " " + (d.path / "x").string());
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file((d.path / "x" / "kernel").string()), shrinks);
  EXPECT_EQ(read_file((d.path / "x" / "noise").string()), noise);
  EXPECT_EQ(run("verify --no-check " + image).out, image + ": ok\n");

  // Without the line the same files make the image they made before compression existed.
  std::string plain_manifest = d.write("p", "kernel kernel\nmodule noise\n");
  ASSERT_EQ(run("build " + plain_manifest + " -o " + image + " --stub " + stub + " --no-check").status, 0);
  ASSERT_TRUE(read_image(read_file(image), v, faults));
  for (const Record_view &r : v.records) {
    EXPECT_EQ(r.size, r.size_uncompressed);
    EXPECT_EQ(r.md5_compressed, "d41d8cd98f00b204e9800998ecf8427e");
  }

  // A loader that keeps the MMU off cannot decode: the build refuses in the loader's words.
  std::string nommu = d.write("n", "cmdline bootstrap -nommu\ncompress lz4\nkernel kernel\n");
  Cli_result r = run("build " + nommu + " -o " + (d.path / "n.efi").string() + " --stub " + stub + " --no-check");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the loader stops: record 0: \"Module 0 'kernel': it is compressed, and compressed modules are "
                       "decoded only with the MMU and caches on (not with -nommu)\"; nothing written"),
            std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(d.path / "n.efi"));
}
