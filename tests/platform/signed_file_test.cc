#include "platform/signed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/instance_lock.h"
#include "platform/verified_code.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

TEST(ParseVersionTest, DottedTexts) {
  struct Case {
    const char* name;
    const char* text;
    uint64_t expected;
  };
  const Case kCases[] = {
      {"four parts", "1.2.3.4", 0x0001000200030004ull},
      {"two parts fill from the top", "1.2", 0x0001000200000000ull},
      {"blanks ignored", " 1 .\t2. 3", 0x0001000200030000ull},
      {"largest", "65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFFull},
      {"part too large", "1.65536", 0},
      {"a letter", "1.2a", 0},
      {"letter after four parts is not read", "1.2.3.4.x", 0x0001000200030004ull},
      {"empty", "", 0},
      {"empty middle part", "1..2", 0x0001000000020000ull},
      {"sign", "-1.2", 0},
      {"huge digits do not wrap", "99999999999999999999", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseVersion(c.text), c.expected) << c.name;
  EXPECT_EQ(FormatVersion(0x0001000200030004ull), "1.2.3.4");
}

class SignedFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(GenerateCodeSigningKeys(&private_key_, &public_key_, &error)) << error;
    ASSERT_TRUE(GenerateCodeSigningKeys(&other_private_, &other_public_, &error)) << error;
  }

  static std::string Signed(std::string content, uint64_t version, const std::string& key = private_key_) {
    std::string error;
    EXPECT_TRUE(SignBytes(&content, version, key, &error)) << error;
    return content;
  }

  static int Verify(const std::string& path, uint64_t* version, const std::string& key = public_key_) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kSignatureOpenFailed;
    int rc = VerifyDescriptor(fd, key, version);
    close(fd);
    return rc;
  }

  static std::string private_key_, public_key_, other_private_, other_public_;
  TempDir dir_;
};
std::string SignedFileTest::private_key_, SignedFileTest::public_key_, SignedFileTest::other_private_,
    SignedFileTest::other_public_;

TEST_F(SignedFileTest, ValidFileGivesItsVersionAndContentSize) {
  std::string path = dir_.Write("module.so", Signed("module bytes", 0x0001000200030004ull));
  uint64_t version = 0;
  int64_t content = 0;
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(VerifyDescriptor(fd, public_key_, &version, &content), kSignatureOk);
  close(fd);
  EXPECT_EQ(version, 0x0001000200030004ull);
  EXPECT_EQ(content, 12);
  EXPECT_EQ(GetFileVersion(path, public_key_), 0x0001000200030004ull);
  // The raw 32 key bytes (the end of the DER form) verify as well.
  EXPECT_EQ(Verify(path, &version, public_key_.substr(public_key_.size() - 32)), kSignatureOk);
  // An empty file still verifies when it was signed.
  EXPECT_EQ(Verify(dir_.Write("empty.so", Signed("", 7)), &version), kSignatureOk);
  EXPECT_EQ(version, 7u);
}

TEST_F(SignedFileTest, HostileFilesAreRefused) {
  const std::string good = Signed(std::string(5000, 'm'), 0x0001000000000000ull);
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
    int expected;
  };
  const Case kCases[] = {
      {"flipped content byte", flip(good, 100), public_key_, kSignatureInvalid},
      {"flipped first byte", flip(good, 0), public_key_, kSignatureInvalid},
      {"raised version", flip(good, 5000 + 6), public_key_, kSignatureInvalid},
      {"flipped signature byte", flip(good, 5000 + 8 + 10), public_key_, kSignatureInvalid},
      {"trailer size changed", flip(good, good.size() - 12), public_key_, kSignatureMissing},
      {"magic changed", flip(good, good.size() - 1), public_key_, kSignatureMissing},
      {"cut trailer", good.substr(0, good.size() - 1), public_key_, kSignatureMissing},
      {"trailer only half there", good.substr(0, 5000 + 40), public_key_, kSignatureMissing},
      {"content cut in front", good.substr(1), public_key_, kSignatureInvalid},
      {"bytes appended after the trailer", good + "x", public_key_, kSignatureMissing},
      {"no trailer", std::string(5000, 'm'), public_key_, kSignatureMissing},
      {"empty file", "", public_key_, kSignatureMissing},
      {"signed by another key", Signed(std::string(5000, 'm'), 1, other_private_), public_key_,
       kSignatureInvalid},
      {"trailer of another file", std::string(5000, 'n') + good.substr(5000), public_key_,
       kSignatureInvalid},
      {"not a key", good, "not a key", kSignatureBadKey},
  };
  for (const Case& c : kCases) {
    std::string path = dir_.Write("hostile.so", c.bytes);
    uint64_t version = 99;
    EXPECT_EQ(Verify(path, &version, c.key), c.expected) << c.name;
    EXPECT_EQ(version, 99u) << c.name;  // untouched
    EXPECT_EQ(GetFileVersion(path, c.key), 0u) << c.name;
    VerifiedFile verified;
    EXPECT_EQ(VerifiedFile::Open(path, c.key, &verified), c.expected) << c.name;
    EXPECT_FALSE(verified.valid()) << c.name;
  }
  EXPECT_EQ(GetFileVersion(dir_ / "missing.so", public_key_), 0u);
  EXPECT_EQ(GetFileVersion(dir_.path().string(), public_key_), 0u);  // a folder
}

TEST_F(SignedFileTest, AnRsaKeyVerifiesNothing) {
  // The key of the signed list is RSA; handing it in by mistake must not open a way around.
  std::string rsa = ReadFile(ORNA_SOURCE_DIR "/keys/publisher_public.der");
  ASSERT_FALSE(rsa.empty());
  uint64_t version = 0;
  EXPECT_EQ(Verify(dir_.Write("m.so", Signed("x", 1)), &version, rsa), kSignatureBadKey);
}

TEST_F(SignedFileTest, OwnVersionIsCompiledInAndBuildKeyIsEd25519) {
  EXPECT_EQ(GetFileVersion(""), OwnLauncherVersion());
  EXPECT_NE(OwnLauncherVersion(), 0u);
  // The build key is usable: a file signed by some other key is refused as invalid, not as a
  // bad key.
  uint64_t version = 0;
  EXPECT_EQ(Verify(dir_.Write("m.so", Signed("x", 1)), &version, std::string(BuildCodeSigningKey())),
            kSignatureInvalid);
}

TEST_F(SignedFileTest, SealedCopyIgnoresEveryLaterChangeOfTheFile) {
  const std::string original = Signed("original module", 3);
  std::string path = dir_.Write("m.so", original);
  VerifiedFile verified;
  ASSERT_EQ(VerifiedFile::Open(path, public_key_, &verified), kSignatureOk);
  EXPECT_EQ(verified.version(), 3u);

  // Written in place, then renamed over, then deleted: the copy keeps the verified bytes.
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "EVIL", 4, 0), 4);
    close(fd);
  }
  dir_.Write("other.so", "unsigned replacement");
  fs::rename(dir_ / "other.so", path);
  fs::remove(path);
  EXPECT_EQ(ReadFile(verified.ProcPath()), original);
  // Nobody can change the copy either, not even through its own descriptor.
  int writable = ::open(verified.ProcPath().c_str(), O_WRONLY);
  if (writable >= 0) {
    EXPECT_LT(pwrite(writable, "EVIL", 4, 0), 0);
    close(writable);
  }
  EXPECT_LT(ftruncate(verified.fd(), 1), 0);
  EXPECT_EQ(ReadFile(verified.ProcPath()), original);
}

TEST_F(SignedFileTest, LibraryLoadsFromTheVerifiedCopyNotFromThePath) {
  std::string a = Signed(ReadFile(TEST_MODULE_A), 1);
  std::string b = Signed(ReadFile(TEST_MODULE_B), 1);
  ASSERT_GT(a.size(), 1000u);
  std::string target = dir_.Write("real.so", a);
  fs::create_symlink(target, dir_ / "link.so");

  // Verified through a symbolic link; then the link is pointed at another signed module and the
  // real file is replaced: what loads is still module A.
  VerifiedFile verified;
  ASSERT_EQ(VerifiedFile::Open(dir_ / "link.so", public_key_, &verified), kSignatureOk);
  dir_.Write("b.so", b);
  fs::remove(dir_ / "link.so");
  fs::create_symlink(dir_ / "b.so", dir_ / "link.so");
  dir_.Write("real.so", b);

  LoadedLibrary library;
  std::string error;
  ASSERT_TRUE(LoadedLibrary::Load(verified, &library, &error)) << error;
  auto marker = reinterpret_cast<int (*)()>(library.Symbol("orna_marker"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker(), 1);
  EXPECT_EQ(library.Symbol("no_such_export"), nullptr);

  // Module B, verified on its own, loads beside A as a library of its own.
  VerifiedFile verified_b;
  ASSERT_EQ(VerifiedFile::Open(dir_ / "b.so", public_key_, &verified_b), kSignatureOk);
  LoadedLibrary library_b;
  ASSERT_TRUE(LoadedLibrary::Load(verified_b, &library_b, &error)) << error;
  EXPECT_EQ(reinterpret_cast<int (*)()>(library_b.Symbol("orna_marker"))(), 2);

  // A signed file that is no library fails to load, with the loader's reason.
  VerifiedFile not_library;
  ASSERT_EQ(VerifiedFile::Open(dir_.Write("text.so", Signed("plain text", 1)), public_key_, &not_library),
            kSignatureOk);
  LoadedLibrary none;
  EXPECT_FALSE(LoadedLibrary::Load(not_library, &none, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(SignedFileTest, ProcessStartsFromTheVerifiedCopy) {
  std::string tool = dir_.Write("tool", Signed(ReadFile("/bin/sh"), 1));
  fs::permissions(tool, fs::perms::owner_all);
  VerifiedFile verified;
  ASSERT_EQ(VerifiedFile::Open(tool, public_key_, &verified), kSignatureOk);
  fs::remove(tool);  // the path is gone: the copy is what runs
  std::string out = dir_ / "ran";
  pid_t pid = 0;
  ASSERT_EQ(StartVerifiedProcess(verified, {"sh", "-c", "echo \"$0\" > '" + out + "'; exit 7", "arg"}, &pid), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(ReadFile(out), "arg\n");

  // A signed file that cannot be executed reports the exec error; nothing is left running.
  VerifiedFile text;
  ASSERT_EQ(VerifiedFile::Open(dir_.Write("t", Signed("just text", 1)), public_key_, &text), kSignatureOk);
  EXPECT_NE(StartVerifiedProcess(text, {"t"}, &pid), 0);
  EXPECT_NE(StartVerifiedProcess(VerifiedFile(), {"t"}, &pid), 0);
}

TEST(InstanceLockTest, WaitEndsWhenTheHolderLetsGo) {
  const std::string name = "/opt/orna/ornalaunch_" + std::to_string(getpid());
  auto holder = std::make_unique<InstanceLock>();
  ASSERT_TRUE(holder->Acquire(name));
  std::string path = InstanceLockPath(name);
  ASSERT_TRUE(fs::exists(path));
  InstanceLock second;
  EXPECT_FALSE(second.Acquire(name));
  EXPECT_FALSE(WaitForInstanceEnd(name, 100));  // still held

  // A child process holds a lock of its own; the parent waits for its end.
  const std::string child_name = name + "_child";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    InstanceLock lock;
    char ok = lock.Acquire(child_name) ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    usleep(300 * 1000);
    _exit(0);  // no destructor: the kernel lets go of the lock
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  EXPECT_FALSE(WaitForInstanceEnd(child_name, 50));
  EXPECT_TRUE(WaitForInstanceEnd(child_name, 10000));
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  holder.reset();
  EXPECT_TRUE(WaitForInstanceEnd(name, 1000));
  EXPECT_FALSE(fs::exists(path));  // the waiter cleans up
  EXPECT_TRUE(WaitForInstanceEnd("never existed", 0));
  // Names with separators or dots never leave the runtime folder.
  EXPECT_EQ(fs::path(InstanceLockPath("../../x")).parent_path(), fs::path(path).parent_path());
}

}  // namespace
}  // namespace platform
