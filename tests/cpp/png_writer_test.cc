// Writing the picture as a PNG file: exact pixels back, replacing an older
// file, and failures that leave no broken or stray file behind.
#include <gtest/gtest.h>
#include <lodepng.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "png_writer.h"
#include "test_support.h"

namespace {

using test_support::fileExists;
using test_support::readFile;
using test_support::ScratchDir;
using test_support::writeFile;

// Plain pixels as the encoder takes them: four bytes per pixel, row after row. Nothing ties the
// size of rgba to width and height, so whoever fills it must keep it at width x height x 4.
struct Picture {
  uint32_t width, height;
  std::vector<uint8_t> rgba;
};

Picture randomPicture(uint32_t w, uint32_t h, unsigned seed) {
  // A fixed seed makes the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(seed);
  Picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (auto& b : p.rgba) b = static_cast<uint8_t>(gen());
  return p;
}

Picture grayPicture(uint32_t w, uint32_t h) {
  Picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t i = 0; i < w * h; ++i) {
    // 37 shares no factor with 256, so 256 pixels in a row take 256 different levels: pixel 6 gets
    // 222, pixel 7 gets 259 - 256 = 3.
    uint8_t g = static_cast<uint8_t>((i * 37) % 256);
    p.rgba[i * 4] = p.rgba[i * 4 + 1] = p.rgba[i * 4 + 2] = g;
    p.rgba[i * 4 + 3] = 255;
  }
  return p;
}

// Decodes a PNG file to 8-bit RGBA.
bool decodeFile(const std::string& path, Picture& out) {
  // Starts as null because free runs whether or not decoding worked, and freeing null does
  // nothing.
  unsigned char* data = nullptr;
  unsigned w = 0, h = 0;
  unsigned err = lodepng_decode32_file(&data, &w, &h, path.c_str());
  // A failed decode leaves out as it was, so its contents mean something only after a true return.
  if (err == 0) {
    out.width = w;
    out.height = h;
    out.rgba.assign(data, data + size_t(w) * h * 4);
  }
  std::free(data);
  return err == 0;
}

TEST(PngWriter, ReadsBackToTheExactBytes) {
  struct Case {
    const char* name;
    Picture picture;
  } cases[] = {
      {"random RGBA, alpha too", randomPicture(3, 2, 1)},
      {"random 64 x 48", randomPicture(64, 48, 2)},
      {"gray and opaque", grayPicture(17, 5)},
      {"one white pixel", Picture{1, 1, {255, 255, 255, 255}}},
      {"white 1100 x 600", Picture{1100, 600, std::vector<uint8_t>(1100 * 600 * 4, 255)}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the listing at the end of the loop body can hold only what
    // this case wrote.
    ScratchDir dir;
    std::string path = dir.file("out.png");
    ASSERT_EQ(saveImage(path, c.picture.rgba.data(), c.picture.width, c.picture.height), 0u)
        << c.name;
    Picture back;
    ASSERT_TRUE(decodeFile(path, back)) << c.name;
    EXPECT_EQ(back.width, c.picture.width) << c.name;
    EXPECT_EQ(back.height, c.picture.height) << c.name;
    EXPECT_TRUE(back.rgba == c.picture.rgba) << c.name;

    // The file holds exactly what the encoder makes, and nothing else is left.
    std::vector<uint8_t> png;
    ASSERT_EQ(encodePng(c.picture.rgba.data(), c.picture.width, c.picture.height, png), 0u);
    std::string bytes = readFile(path);
    // The file comes back as char, which may be signed. Converting to uint8_t restores the value:
    // the first byte of a PNG, read as -119, becomes 137 again.
    EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.end()) == png) << c.name;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"}) << c.name;
  }
}

TEST(PngWriter, DefaultEncodingIsLodePngsOwn) {
  // Without the fast option the file is what LodePNG's encoder makes with its
  // default settings, byte for byte.
  const Picture pictures[] = {randomPicture(9, 7, 4), grayPicture(31, 12),
                              Picture{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}}};
  for (const Picture& p : pictures) {
    unsigned char* ref = nullptr;
    size_t refSize = 0;
    ASSERT_EQ(lodepng_encode32(&ref, &refSize, p.rgba.data(), p.width, p.height), 0u);
    // Copied and released before any further assertion, since a failing ASSERT returns from the
    // test at once and would skip the free.
    std::vector<uint8_t> expected(ref, ref + refSize);
    std::free(ref);
    std::vector<uint8_t> png;
    ASSERT_EQ(encodePng(p.rgba.data(), p.width, p.height, png), 0u);
    EXPECT_TRUE(png == expected) << p.width << " x " << p.height;
    ScratchDir dir;
    ASSERT_EQ(saveImage(dir.file("out.png"), p.rgba.data(), p.width, p.height), 0u);
    std::string bytes = readFile(dir.file("out.png"));
    EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.end()) == expected);
  }
}

TEST(PngWriter, ReplacesAnExistingFile) {
  ScratchDir dir;
  std::string path = dir.file("out.png");
  // Much longer than the new file, whose 4 x 3 pixels are 48 bytes before encoding. Writing over
  // the start without truncating would leave a tail of x, which the size comparison catches even
  // if a decoder stops at the PNG's end chunk.
  writeFile(path, std::string(200000, 'x'));
  Picture p = grayPicture(4, 3);
  ASSERT_EQ(saveImage(path, p.rgba.data(), p.width, p.height), 0u);
  std::vector<uint8_t> png;
  ASSERT_EQ(encodePng(p.rgba.data(), p.width, p.height, png), 0u);
  EXPECT_EQ(readFile(path).size(), png.size());
  Picture back;
  ASSERT_TRUE(decodeFile(path, back));
  EXPECT_TRUE(back.rgba == p.rgba);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

TEST(PngWriter, ReplacingKeepsALinkAndTheFileMode) {
  // Opening the path for writing, as a plain file writer does, writes through
  // a symbolic link and keeps the mode of a file that is already there.
  ScratchDir dir;
  writeFile(dir.file("real.png"), "old");
  ASSERT_EQ(chmod(dir.file("real.png").c_str(), 0600), 0);
  // The target is relative, so it is looked up in the link's own folder and not in the working
  // directory.
  ASSERT_EQ(symlink("real.png", dir.file("link.png").c_str()), 0);
  Picture p = grayPicture(2, 2);
  ASSERT_EQ(saveImage(dir.file("link.png"), p.rgba.data(), p.width, p.height), 0u);
  struct stat st;
  // lstat describes the link itself; the stat further down follows it to the real file. Replacing
  // the link by renaming a new file over it would fail here.
  ASSERT_EQ(lstat(dir.file("link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is still a link";
  Picture back;
  ASSERT_TRUE(decodeFile(dir.file("real.png"), back));
  EXPECT_TRUE(back.rgba == p.rgba) << "the linked file holds the new picture";
  ASSERT_EQ(stat(dir.file("real.png").c_str(), &st), 0);
  // The mask drops the file type bits: 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PngWriter, FolderThatDoesNotExist) {
  ScratchDir dir;
  Picture p = grayPicture(2, 2);
  EXPECT_EQ(saveImage(dir.file("missing/out.png"), p.rgba.data(), p.width, p.height), 79u);
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_STREQ(saveImageErrorText(79), "failed to open file for writing");
}

TEST(PngWriter, FolderThatIsAFile) {
  ScratchDir dir;
  writeFile(dir.file("afile"), "keep");
  Picture p = grayPicture(2, 2);
  // The parent exists but is a regular file, and the code is the same 79 as for a missing folder.
  EXPECT_EQ(saveImage(dir.file("afile/out.png"), p.rgba.data(), p.width, p.height), 79u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"afile"});
  EXPECT_EQ(readFile(dir.file("afile")), "keep");
}

TEST(PngWriter, TargetThatIsAFolder) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  Picture p = grayPicture(2, 2);
  unsigned code = saveImage(dir.file("sub"), p.rgba.data(), p.width, p.height);
  // No particular code is pinned here, only that there is a failure and a text for it.
  EXPECT_NE(code, 0u);
  EXPECT_STRNE(saveImageErrorText(code), "");
  struct stat st;
  ASSERT_EQ(stat(dir.file("sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
}

TEST(PngWriter, PathWithANulIsRefused) {
  ScratchDir dir;
  Picture p = grayPicture(2, 2);
  // The NUL is appended as a counted string because a literal would end at it. A C call given this
  // path would see just a.png, so a missing check would show up as a file of that name.
  std::string path = dir.file("a.png") + std::string(1, '\0') + "b";
  EXPECT_NE(saveImage(path, p.rgba.data(), p.width, p.height), 0u);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(PngWriter, FailedWriteKeepsTheEarlierFileAndLeavesNothingElse) {
  ScratchDir dir;
  std::string path = dir.file("out.png");
  writeFile(path, "earlier picture");
  Picture p = randomPicture(64, 64, 3);  // about 16 KB encoded

  // In a child process, with files limited to 64 bytes, so that the write
  // fails part way.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With the signal ignored, a write past the limit fails with an error instead of ending the
    // child, so saveImage can return its code.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    // Only the soft limit is lowered, which needs no privilege. It holds for regular files, so the
    // pipe below still carries the code.
    rl.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &rl);
    unsigned code = saveImage(path, p.rgba.data(), p.width, p.height);
    ssize_t n = write(fds[1], &code, sizeof code);
    // _exit runs no destructors or exit handlers, so the child's copy of dir does not act on the
    // parent's folder and buffered output is not flushed twice.
    _exit(n == sizeof code ? 0 : 1);
  }
  // With the parent's write end still open, read would wait forever if the child died without
  // sending its code.
  close(fds[1]);
  unsigned code = 0;
  ssize_t n = read(fds[0], &code, sizeof code);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof code));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_NE(code, 0u) << "a failed write is reported";
  EXPECT_STRNE(saveImageErrorText(code), "");
  EXPECT_STRNE(saveImageErrorText(code), "unknown error code");
  EXPECT_EQ(readFile(path), "earlier picture");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

TEST(PngWriter, KilledWhileWritingLeavesNothingBehind) {
  // A child killed part way through the write (by the file size limit's
  // signal, which ends a process by default) leaves the earlier file and no
  // temporary file.
  ScratchDir dir;
  std::string path = dir.file("out.png");
  writeFile(path, "earlier picture");
  Picture p = randomPicture(64, 64, 5);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set explicitly because a child inherits an ignored signal, and then the write would merely
    // fail.
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &rl);
    saveImage(path, p.rgba.data(), p.width, p.height);
    // Reached only if the limit did not end the child; the normal exit then fails the signal check
    // below.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  EXPECT_EQ(readFile(path), "earlier picture");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

TEST(PngWriter, FolderWithoutWritePermission) {
  ScratchDir dir;
  std::string path = dir.file("out.png");
  writeFile(path, "earlier picture");
  Picture p = grayPicture(2, 2);
  unsigned code = 0;
  if (geteuid() == 0) {
    // Root may write anywhere: write as an ordinary user in a child process.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, since after giving up root the process may no longer change it. Exit
      // code 2 is kept for this step, so the parent can tell it from a failed send.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      unsigned c = saveImage(path, p.rgba.data(), p.width, p.height);
      ssize_t n = write(fds[1], &c, sizeof c);
      _exit(n == sizeof c ? 0 : 1);
    }
    close(fds[1]);
    ssize_t n = read(fds[0], &code, sizeof code);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Tested before n, because a child that could not drop root sent nothing and n is 0.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root";
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof code));
  } else {
    // A file of our own that we may write would be written in place: this
    // one is read-only too.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    code = saveImage(path, p.rgba.data(), p.width, p.height);
    // Write permission comes back before the checks, so the folder can be emptied again whatever
    // they find.
    chmod(dir.path().c_str(), 0755);
  }
  EXPECT_EQ(code, 79u);
  EXPECT_EQ(readFile(path), "earlier picture");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
}

TEST(PngWriter, ErrorTexts) {
  EXPECT_STREQ(saveImageErrorText(79), "failed to open file for writing");
  EXPECT_STREQ(saveImageErrorText(83), "memory allocation failed");
  EXPECT_STREQ(saveImageErrorText(5000), "unknown error code");
  // The writer's own codes need texts of their own: one that fell through to the fallback used for
  // 5000 would fail the second check.
  for (unsigned code : {kPngWriteFailed, kPngCloseFailed, kPngRenameFailed}) {
    EXPECT_STRNE(saveImageErrorText(code), "") << code;
    EXPECT_STRNE(saveImageErrorText(code), "unknown error code") << code;
  }
}

}  // namespace
