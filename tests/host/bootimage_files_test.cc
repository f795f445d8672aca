// The image builder's files: outputs replaced only whole and only when regular, concurrent
// writers, sizes checked before reading.
#include "bootimage_test_support.h"

TEST(BootimageFiles, OutputReplacesOnlyARegularFile)
{
  Temp_dir d;
  const std::string target = d.write("target", "precious");
  const std::string out = (d.path / "out.efi").string();
  write_file(out, bytes("one"));
  write_file(out, bytes("two"));
  EXPECT_EQ(read_file(out), bytes("two"));
  // A link planted where a temporary file might go is never followed.
  fs::create_symlink(target, (d.path / ".bootimage-00000000").string());
  write_file(out, bytes("three"));
  EXPECT_EQ(read_file(out), bytes("three"));
  EXPECT_EQ(read_file(target), bytes("precious"));
  EXPECT_TRUE(fs::is_symlink(d.path / ".bootimage-00000000"));

  struct Case { const char *what; std::string path; std::function<void(const std::string &)> make; const char *why; };
  const Case cases[] = {
    {"a link to a file", (d.path / "link").string(), [&](auto &p) { fs::create_symlink(target, p); }, "is a symbolic link"},
    {"a dangling link", (d.path / "dangling").string(), [&](auto &p) { fs::create_symlink(d.path / "nowhere", p); },
     "is a symbolic link"},
    {"a pipe", (d.path / "pipe").string(), [](auto &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
    {"a folder", (d.path / "folder").string(), [](auto &p) { fs::create_directory(p); }, "is a directory"},
  };  // a pipe stands for devices too: a test must not risk a real device node
  for (const Case &c : cases) {
    c.make(c.path);
    fs::file_type const type = fs::symlink_status(c.path).type();
    EXPECT_EQ(error_of([&] { write_file(c.path, bytes("data")); }), c.path + ": " + c.why + "; only a regular file is replaced")
      << c.what;
    EXPECT_EQ(fs::symlink_status(c.path).type(), type) << c.what;
  }
  EXPECT_EQ(read_file(target), bytes("precious"));
  EXPECT_EQ(names_in(d.path), (std::set<std::string>{".bootimage-00000000", "dangling", "folder", "link", "out.efi",
                                                     "pipe", "target"}));  // no temporary file left
}

// Two builds to one output: whichever renames last wins, and the output is one whole image.
TEST(BootimageFiles, ConcurrentWritersLeaveOneWholeFile)
{
  Temp_dir d;
  const std::string out = (d.path / "out.efi").string();
  const std::vector<uint8_t> a(3 << 20, 0xaa), b(2 << 20, 0x55);
  for (int round = 0; round < 10; ++round) {
    std::string errors[2];
    auto writer = [&](int i) { errors[i] = error_of([&] { write_file(out, i ? b : a); }); };
    std::thread t0(writer, 0), t1(writer, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(errors[0], "no error") << "round " << round;
    EXPECT_EQ(errors[1], "no error") << "round " << round;
    std::vector<uint8_t> const got = read_file(out);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes, a mixture";
  }
  EXPECT_EQ(names_in(d.path), std::set<std::string>{"out.efi"});
}

// A module's size is checked from the file system before anything is read: a file of 4 GiB is
// refused at once.
TEST(BootimageFiles, SizesAreCheckedBeforeReading)
{
  Temp_dir d;
  const std::string ten = d.write("ten", std::string(10, 'x'));
  EXPECT_EQ(read_file(ten, 10).size(), 10u);
  EXPECT_EQ(error_of([&] { read_file(ten, 9); }), ten + ": 10 bytes, larger than 9 bytes");

  const std::string big = (d.path / "big").string();
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(1) << 32), 0);  // sparse: no data to read
  close(fd);
  const std::string m = d.write("m", "kernel ten\nmodule big\n");
  EXPECT_EQ(error_of([&] { load_manifest(m, nullptr); }),
            m + ":2: cannot read module: " + big + ": 4294967296 bytes, larger than 4294967295 bytes");
}
