// The image builder's manifest: its entries, its errors, the module files it reads and the
// identity it writes.
#include "bootimage_test_support.h"

// The text is parsed as if it came from "sys/manifest.txt". That name supplies only the folder for
// relative paths, so none of the files named here has to exist. The one text mixes indentation,
// runs of blanks, trailing blanks and comments.
TEST(BootimageManifest, Entries)
{
  Manifest m = parse_manifest("# a system\n"
                              "cmdline  bootstrap  -modaddr 0x02000000 -wait   \n"
                              "kernel   bin/kernel.elf -serial_esc   # the kernel\n"
                              "  tessel /abs/tessel.elf\n"
                              "roottask root.elf some  args#notacomment\n"
                              "module   lib/libc.so\n"
                              "  attr   nodes 0-1:3\n"
                              "  attr   reloc\n"
                              "\n",
                              "sys/manifest.txt");
  // Runs of blanks between words become one space and trailing blanks are dropped.
  EXPECT_EQ(m.loader_cmdline, "bootstrap -modaddr 0x02000000 -wait");
  struct Want { unsigned kind; const char *resolved, *name, *cmdline; unsigned line; };
  const Want want[] = {
    {1, "sys/bin/kernel.elf", "kernel.elf", "kernel.elf -serial_esc", 3},
    {2, "/abs/tessel.elf", "tessel.elf", "tessel.elf", 4},
    {3, "sys/root.elf", "root.elf", "root.elf some args#notacomment", 5},
    {0, "sys/lib/libc.so", "libc.so", "libc.so", 6},
  };
  // Stops the test here on a wrong count, since the loop and the checks behind it index the
  // entries.
  ASSERT_EQ(m.entries.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(m.entries[i].kind, want[i].kind);
    EXPECT_EQ(m.entries[i].resolved_path, want[i].resolved);
    EXPECT_EQ(m.entries[i].name, want[i].name);
    EXPECT_EQ(m.entries[i].cmdline, want[i].cmdline);
    EXPECT_EQ(m.entries[i].line, want[i].line);
  }
  // Both attributes belong to the module line above them; a key without a value is stored with an
  // empty one.
  ASSERT_EQ(m.entries[3].attrs.size(), 2u);
  EXPECT_EQ(m.entries[3].attrs[0].value, "0-1:3");
  EXPECT_EQ(m.entries[3].attrs[1].key, "reloc");
  EXPECT_EQ(m.entries[3].attrs[1].value, "");
  EXPECT_TRUE(m.entries[0].attrs.empty());
  // Without a "cmdline" line the loader gets a default command line.
  EXPECT_EQ(parse_manifest("kernel k\n", "m").loader_cmdline, "bootstrap -modaddr 0x01100000");

  // "compress" before the first module is every module's, behind a module that module's own.
  for (const Manifest_entry &e : m.entries)
    EXPECT_FALSE(e.compress);
  Manifest const c = parse_manifest("kernel k\ncompress lz4\nmodule a\n", "m");
  EXPECT_TRUE(c.entries[0].compress);
  EXPECT_FALSE(c.entries[1].compress);
  // The first line sets the default to lz4, "compress none" overrides it for a alone, and b,
  // coming later, gets the default again.
  Manifest const all = parse_manifest("compress lz4\nkernel k\nmodule a\n  compress none\nmodule b\n", "m");
  EXPECT_TRUE(all.entries[0].compress);
  EXPECT_FALSE(all.entries[1].compress);
  EXPECT_TRUE(all.entries[2].compress);
  Manifest own = parse_manifest("platform  rpi\nqemu  qemu-system-aarch64  -M virt -kernel $IMAGE  # how\n", "m");
  EXPECT_EQ(own.platform, "rpi");
  EXPECT_EQ(own.qemu, "qemu-system-aarch64 -M virt -kernel $IMAGE");
  EXPECT_EQ(parse_manifest("kernel k\n", "m").qemu, "");
}

TEST(BootimageManifest, Errors)
{
  std::string many;
  for (int i = 0; i < 128; ++i)
    many += "module f" + std::to_string(i) + "\n";
  struct Case { std::string text; const char *message; };
  // Each message starts with the manifest's name and the line at fault. For something given twice
  // that is the second line, even when both say the same, as with the repeated "compress lz4".
  const Case cases[] = {
    {"kernel k\nbootloader x\n", "m.txt:2: unknown keyword 'bootloader' (expected cmdline, creator, platform, qemu, kernel, tessel, roottask, module, attr or compress)"},
    {"# nothing yet\n  attr nodes 1\nkernel k\n", "m.txt:2: 'attr' before any module"},
    {"kernel\n", "m.txt:1: 'kernel' needs a file name"},
    {"kernel k\n  attr\n", "m.txt:2: 'attr' needs a key"},
    {"kernel k\n  attr reloc 1\n  attr reloc 2\n", "m.txt:3: attribute 'reloc' given twice for k"},
    {"kernel k\n  attr nodes 1x-3\n", "m.txt:2: bad 'nodes' value '1x-3': item '1x-3' is not N or A-B"},
    {"kernel k\n  attr nodes 1-2-3\n", "m.txt:2: bad 'nodes' value '1-2-3': item '1-2-3' is not N or A-B"},
    {"kernel k\n  attr nodes 0-1:7:2x\n", "m.txt:2: bad 'nodes' value '0-1:7:2x': item '2x' is not N or A-B"},
    {"kernel k\n  attr nodes 4294967296\n",
     "m.txt:2: bad 'nodes' value '4294967296': item '4294967296' has a number above 4294967295"},
    {"cmdline a\ncmdline b\n", "m.txt:2: a second 'cmdline' line"},
    {"platform rpi\nplatform uefi\n", "m.txt:2: a second 'platform' line"},
    {"qemu a\nkernel k\nqemu b\n", "m.txt:3: a second 'qemu' line"},
    {"platform  # none\n", "m.txt:1: 'platform' needs the platform type"},
    {"qemu\n", "m.txt:1: 'qemu' needs a command line"},
    {"cmdline   # none\n", "m.txt:1: 'cmdline' needs the loader's command line"},
    {"module dir/\n", "m.txt:1: 'dir/' does not name a file"},
    {many, "m.txt:128: 128 modules give more than 128 module info entries (one is kept for the device tree)"},
    {"compress zstd\nkernel k\n", "m.txt:1: 'compress' takes lz4 or none"},
    {"kernel k\ncompress lz4 fast\n", "m.txt:2: 'compress' takes lz4 or none"},
    {"compress lz4\ncompress none\n", "m.txt:2: a second 'compress' line for the image"},
    {"kernel k\ncompress lz4\ncompress lz4\n", "m.txt:3: a second 'compress' line for k"},
  };
  for (const Case &c : cases) {
    try {
      parse_manifest(c.text, "m.txt");
      // Reached only when nothing was thrown; the failure is recorded and the remaining cases
      // still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const Error &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // What the loader accepts as "nodes" values passes.
  for (const char *ok : {"", "0", "1-3", "0:4-6", "2-1", "-3", "4-", "1::2"})
    EXPECT_EQ(check_nodes_value(ok), "") << ok;
}

// Sets an environment variable (nullptr: unsets it) for a scope.
struct Env
{
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
  // object; the string literals used here do.
  const char *name;
  std::string saved;
  // Tells a variable that was unset from one set to an empty string, so that each is restored as
  // it was.
  bool had;
  Env(const char *n, const char *v) : name(n), had(getenv(n))
  {
    // Copied before the change below, because setenv may invalidate the pointer getenv returned.
    if (had) saved = getenv(n);
    v ? (void)setenv(n, v, 1) : (void)unsetenv(n);
  }
  ~Env() { had ? (void)setenv(name, saved.c_str(), 1) : (void)unsetenv(name); }
};

// The build's time is the variable's, else the commit's, else a fixed one, shown in UTC whatever
// the zone; who built the image only when the manifest asks for it.
TEST(BootimageBuild, IdentityFromTheCommitNotTheMachine)
{
  Temp_dir repo, outside;
  // A commit of a known time (2020-09-13 12:26:40 UTC), made by the test.
  std::string const git = "cd " + repo.path.string() + " && git init -q . && git -c user.name=t -c user.email=t@t "
                          "commit -q --allow-empty -m x";
  // The committer date is 2020 and the author date 2017, so the expected 2020 date shows which of
  // them is used. The exports live only in the shell started here and do not reach the test's own
  // environment.
  ASSERT_EQ(system(("export GIT_COMMITTER_DATE=\"1600000000 +0000\" GIT_AUTHOR_DATE=\"1500000000 +0000\"; " + git).c_str()), 0);
  fs::create_directory(repo.path / "sub");
  Env tz("TZ", "Pacific/Kiritimati");  // UTC+14: a local time would show another day
  // Set before the loop, so that the empty names expected there come from the false argument and
  // not from missing variables.
  Env host("BOOTIMAGE_HOST", "buildhost"), user("BOOTIMAGE_USER", "jdoe"), name("BOOTIMAGE_NAME", "Jane Doe");
  struct Case { const char *epoch; std::string folder; const char *date; };
  // In order: the variable wins over a commit, it needs no repository, the commit is found from a
  // subfolder with a trailing slash, and with neither the date is second 0 of Unix time.
  const Case cases[] = {
    {"1700000000", repo.path.string(), "2023-11-14 22:13:20 UTC +0000"},
    {"1700000000", outside.path.string(), "2023-11-14 22:13:20 UTC +0000"},
    {nullptr, (repo.path / "sub").string() + "/", "2020-09-13 12:26:40 UTC +0000"},
    {nullptr, outside.path.string(), "1970-01-01 00:00:00 UTC +0000"},
  };
  for (const Case &c : cases) {
    // Lives for one round. A null epoch unsets the variable, so a value from the caller's
    // environment cannot decide the last two cases.
    Env epoch("SOURCE_DATE_EPOCH", c.epoch);
    Identity id = identity_from_environment("out.efi", c.folder, false);
    EXPECT_EQ(id.date, c.date) << c.folder;
    EXPECT_EQ(id.host + id.user + id.name, "") << "no names unless the manifest asks";
  }

  Env epoch("SOURCE_DATE_EPOCH", "1700000000");
  Identity id = identity_from_environment("out.efi", outside.path.string(), true);
  EXPECT_EQ(id.host, "buildhost");
  EXPECT_EQ(id.user, "jdoe");
  EXPECT_EQ(id.name, "Jane Doe");
  std::vector<Attribute> attrs = standard_attributes(id);
  // Captures attrs by reference, so after the list is rebuilt further down the same lambda
  // searches the new one.
  auto value = [&](const char *key) {
    for (const Attribute &a : attrs)
      if (a.key == key) return a.value;
    // Differs from an empty value, so a missing key shows up as such in a failure.
    return std::string("<missing>");
  };
  EXPECT_EQ(value("wzi:modification-date"), id.date);
  EXPECT_EQ(value("wzi:creation-user"), "jdoe");
  // The identity has no platform or command line of its own yet, so these are the defaults, with
  // the output's name filled in.
  EXPECT_NE(value("wzi:QEMUcmd").find("raspi3b"), std::string::npos);
  EXPECT_NE(value("wzi:QEMUcmd").find("-kernel out.efi"), std::string::npos);
  EXPECT_EQ(value("wzi:PT"), "rpi");
  // A manifest's own platform and command line, the image's name for each $IMAGE.
  id.platform = "uefi";
  id.qemu = "qemu-system-aarch64 -M virt -kernel $IMAGE -append $IMAGE";
  attrs = standard_attributes(id);
  EXPECT_EQ(value("wzi:PT"), "uefi");
  EXPECT_EQ(value("wzi:QEMUcmd"), "qemu-system-aarch64 -M virt -kernel out.efi -append out.efi");
  {
    // With the variable unset, the host falls back to the machine's own name; the inner scope
    // restores "buildhost" at its end.
    Env h("BOOTIMAGE_HOST", nullptr);
    char machine[256] = "";
    gethostname(machine, sizeof machine);
    EXPECT_EQ(identity_from_environment("x", outside.path.string(), true).host, machine);
  }

  // Empty, trailing letters, negative, and too large for 64 bits. The folder has a usable commit,
  // so the throw shows that a bad value is an error and does not fall back to the commit's date.
  for (const char *bad : {"", "12x", "-5", "99999999999999999999"}) {
    Env e("SOURCE_DATE_EPOCH", bad);
    EXPECT_THROW(identity_from_environment("x", repo.path.string(), false), Error) << bad;
  }
}

TEST(BootimageManifest, ModuleFilesAreReadAndChecked)
{
  Temp_dir d;
  d.write("k.elf", "kernel");
  d.write("empty", "");
  // Module paths are relative to the manifest's folder, so the files written beside it are found.
  std::string m = d.write("m", "kernel k.elf\nmodule empty\n");
  try {
    load_manifest(m, nullptr);
    ADD_FAILURE();
  } catch (const Error &e) {
    EXPECT_EQ(std::string(e.what()), m + ":2: '" + (d.path / "empty").string() + "' is empty (modules must not have zero size)");
  }
  // Rewrites the same file, so the path in m stays valid for the messages expected here and for
  // the warning at the end.
  m = d.write("m", "kernel k.elf\nmodule missing\n");
  try {
    load_manifest(m, nullptr);
    ADD_FAILURE();
  } catch (const Error &e) {
    EXPECT_EQ(std::string(e.what()), m + ":2: cannot read module: " + (d.path / "missing").string() + ": No such file or directory");
  }
  std::vector<std::string> warnings;
  // A manifest without a kernel is only warned about: the plan still comes back with its module
  // read.
  Image_spec plan = load_manifest(d.write("m", "module k.elf extra\n"), &warnings);
  ASSERT_EQ(plan.modules.size(), 1u);
  EXPECT_EQ(plan.modules[0].contents, bytes("kernel"));
  EXPECT_EQ(plan.modules[0].cmdline, "k.elf extra");
  EXPECT_EQ(warnings, std::vector<std::string>{m + ": warning: no kernel module; the loader will stop with \"No kernel module available\""});
}
