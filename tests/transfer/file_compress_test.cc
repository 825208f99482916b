#include "launcher_web/transfer/file_compress.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "launcher_web/transfer/file_hash.h"
#include "launcher_web/transfer/file_util.h"
#include "launcher_web/transfer/lzma_container.h"
#include "support/temp_dir.h"

namespace transfer {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// Compressible but not trivial content.
std::string Sample(size_t n) {
  std::string out;
  uint32_t seed = 7;
  while (out.size() < n) {
    seed = seed * 1103515245u + 12345u;
    out += "line " + std::to_string(seed % 1000) + " of the sample game file\n";
  }
  out.resize(n);
  return out;
}

std::string Md5Of(const std::string& path) {
  FileHash hash;
  hash.SetFile(path);
  std::string digest;
  EXPECT_EQ(hash.ComputeFile(&digest, 33, nullptr), kJobOk);
  return digest;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

struct Unpacked {
  int code;
  std::string digest;
};

Unpacked Unpack(const std::string& container, const std::string& output) {
  FileCompress compress;
  EXPECT_TRUE(compress.SetFiles(container, output));
  Unpacked result{compress.Run(nullptr), ""};
  compress.GetHash(&result.digest);
  return result;
}

void SetSizeField(const std::string& path, uint64_t size) {
  std::string bytes = ReadFile(path);
  for (int i = 0; i < 8; ++i) bytes[5 + i] = static_cast<char>(size >> (8 * i));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class LzmaInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = dir_.Write("original.bin", Sample(300000));
    digest_ = Md5Of(original_);
  }
  TempDir dir_;
  std::string original_;
  std::string digest_;
};

TEST_F(LzmaInteropTest, XzStreamWithItsEndMarkerAndTheRealSize) {
  std::string container = dir_ / "xz.cab";
  ASSERT_TRUE(Shell("xz --format=lzma -c -6 '" + original_ + "' > '" + container + "'"));
  // Unchanged, xz writes the all-ones "unknown" size, which the container does not accept.
  EXPECT_EQ(Unpack(container, dir_ / "out0.bin").code, kJobDataBroken);
  SetSizeField(container, 300000);
  Unpacked got = Unpack(container, dir_ / "out.bin");
  EXPECT_EQ(got.code, kJobOk);
  EXPECT_EQ(got.digest, digest_);
  EXPECT_EQ(Md5Of(dir_ / "out.bin"), digest_);
  // A size in the header that the stream does not reach, or passes, is broken.
  SetSizeField(container, 300001);
  EXPECT_EQ(Unpack(container, dir_ / "out2.bin").code, kJobDataBroken);
  SetSizeField(container, 299999);
  EXPECT_EQ(Unpack(container, dir_ / "out3.bin").code, kJobDataBroken);
}

TEST_F(LzmaInteropTest, LzmaSdkStreamWithoutEndMarkerIsRefused) {
  std::string container = dir_ / "sdk.cab";
  ASSERT_TRUE(Shell("lzmp -z -c '" + original_ + "' > '" + container + "' 2>/dev/null"));
  std::string bytes = ReadFile(container);
  ASSERT_GT(bytes.size(), 13u);
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(bytes[5 + i]);
  EXPECT_EQ(size, 300000u);  // the SDK tool writes the size...
  EXPECT_EQ(Unpack(container, dir_ / "out.bin").code, kJobDataBroken);  // ...but no end marker
}

TEST_F(LzmaInteropTest, OurContainersUnpackWithThirdPartyTools) {
  for (int level : {0, 5, 9}) {
    std::string container = dir_ / ("ours" + std::to_string(level) + ".cab");
    ASSERT_TRUE(FileCompress::CompressFile(original_, container, level)) << level;
    std::string bytes = ReadFile(container);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x5D) << level;  // lc 3, lp 0, pb 2
    uint32_t dict = 0;
    for (int i = 3; i >= 0; --i) dict = (dict << 8) | static_cast<uint8_t>(bytes[1 + i]);
    EXPECT_EQ(dict, level == 0 ? 1u << 14 : level == 5 ? 1u << 24 : 64u << 20) << level;
    std::string by_xz = dir_ / "by_xz.bin";
    ASSERT_TRUE(Shell("xz --format=lzma -dc '" + container + "' > '" + by_xz + "'")) << level;
    EXPECT_EQ(Md5Of(by_xz), digest_) << level;
    std::string by_sdk = dir_ / "by_sdk.bin";
    ASSERT_TRUE(Shell("lzmp -d -c < '" + container + "' > '" + by_sdk + "' 2>/dev/null")) << level;
    EXPECT_EQ(Md5Of(by_sdk), digest_) << level;
    Unpacked got = Unpack(container, dir_ / "by_us.bin");
    EXPECT_EQ(got.code, kJobOk) << level;
    EXPECT_EQ(got.digest, digest_) << level;
  }
  // The empty file too.
  std::string empty = dir_.Write("empty.bin", "");
  ASSERT_TRUE(FileCompress::CompressFile(empty, dir_ / "empty.cab", 5));
  Unpacked got = Unpack(dir_ / "empty.cab", dir_ / "empty.out");
  EXPECT_EQ(got.code, kJobOk);
  EXPECT_EQ(got.digest, "d41d8cd98f00b204e9800998ecf8427e");
}

// One encoder kept across files (what each publishing worker does) writes exactly the bytes of
// a fresh encoder for each, whatever came before it: a bigger file whose match tables are still
// there, another level (other table sizes), the empty file, a file it could not read.
TEST_F(LzmaInteropTest, AReusedEncoderWritesWhatAFreshOneWrites) {
  struct Case {
    const char* name;
    size_t size;  // bytes of Sample(); 0: the empty file; SIZE_MAX: a missing file
    int level;
    bool from_memory;
  };
  const Case kCases[] = {
      {"first file", 300000, 5, false},
      {"smaller file after it", 70001, 5, false},
      {"same content from memory", 70001, 5, true},
      {"higher level", 120000, 9, false},
      {"back to level 5", 300000, 5, true},
      {"fast level", 50000, 1, false},
      {"empty file", 0, 5, false},
      {"missing file", SIZE_MAX, 5, false},
      {"after a failure", 200000, 5, false},
  };
  ContainerEncoder encoder;
  int n = 0;
  for (const Case& c : kCases) {
    std::string name = std::to_string(n++);
    std::string source = dir_ / ("missing" + name);
    std::string content;
    if (c.size != SIZE_MAX) {
      content = Sample(c.size);
      // Different content at each step, sharing most of its bytes with the previous files.
      if (!content.empty()) content[content.size() / 2] = static_cast<char>('A' + n);
      source = dir_.Write("in" + name, content);
    }
    std::string fresh = dir_ / ("fresh" + name + ".cab"), reused = dir_ / ("reused" + name + ".cab");
    bool fresh_ok = FileCompress::CompressFile(source, fresh, c.level);
    bool reused_ok = c.from_memory ? encoder.CompressBytes(reinterpret_cast<const uint8_t*>(content.data()),
                                                           content.size(), reused, c.level)
                                   : encoder.CompressFile(source, reused, c.level);
    EXPECT_EQ(reused_ok, c.size != SIZE_MAX) << c.name;
    EXPECT_EQ(fresh_ok, reused_ok) << c.name;
    if (!reused_ok) continue;
    EXPECT_EQ(ReadFile(reused), ReadFile(fresh)) << c.name;
    Unpacked got = Unpack(reused, dir_ / ("out" + name));
    EXPECT_EQ(got.code, kJobOk) << c.name;
    EXPECT_EQ(ReadFile(dir_ / ("out" + name)), content) << c.name;
  }
}

// A container that cannot be written (no space left) leaves the kept encoder in the middle of a
// stream, its output buffer full; the next file must still come out as a fresh encoder writes it.
TEST_F(LzmaInteropTest, AnEncoderLeftInTheMiddleOfAStreamStartsTheNextFileAfresh) {
  std::string noise;
  uint64_t x = 3;
  for (int i = 0; i < (3 << 20); ++i) noise += static_cast<char>((x = x * 6364136223846793005ull + 1) >> 56);
  ContainerEncoder encoder;
  const auto* bytes = reinterpret_cast<const uint8_t*>(noise.data());
  // Three MiB that do not compress fill the 1 MiB output buffer before the input ends.
  EXPECT_FALSE(encoder.CompressBytes(bytes, noise.size(), "/dev/full", 5));
  const std::string next = Sample(200000);
  const std::string source = dir_.Write("next.bin", next);
  ASSERT_TRUE(encoder.CompressFile(source, dir_ / "reused.cab", 5));
  ASSERT_TRUE(FileCompress::CompressFile(source, dir_ / "fresh.cab", 5));
  EXPECT_TRUE(ReadFile(dir_ / "reused.cab") == ReadFile(dir_ / "fresh.cab"));
  EXPECT_EQ(Unpack(dir_ / "reused.cab", dir_ / "next.out").code, kJobOk);
  EXPECT_TRUE(ReadFile(dir_ / "next.out") == next);
}

// Streams of other shapes than ours: a window the output wraps round many times, the extreme
// lc/lp/pb values, the fast match finder; each read back in pieces that cut matches anywhere.
TEST_F(LzmaInteropTest, XzStreamsOfEveryShapeReadInAnyPieces) {
  std::string noise;
  uint64_t x = 99;
  for (int i = 0; i < 40000; ++i) noise += static_cast<char>((x = x * 6364136223846793005ull + 1) >> 56);
  std::string mixed = Sample(120000) + noise + Sample(60000) + std::string(5000, 'z') + noise;
  std::string input = dir_.Write("mixed.bin", mixed);
  const char* kOptions[] = {"dict=4KiB,lc=0,lp=4,pb=4", "preset=9,lc=4,lp=0,pb=0",
                            "preset=1,lc=1,lp=3,pb=1", "dict=64KiB,mf=hc4,lc=3,lp=0,pb=2"};
  for (const char* options : kOptions) {
    std::string container = dir_ / "shape.cab";
    ASSERT_TRUE(Shell(std::string("xz --format=lzma --lzma1=") + options + " -c '" + input +
                      "' > '" + container + "'"))
        << options;
    SetSizeField(container, mixed.size());
    for (size_t piece : {size_t{1}, size_t{4097}, size_t{65536}}) {
      LzmaContainerReader reader;
      ASSERT_EQ(reader.Open(container), kJobOk) << options;
      std::string out;
      std::vector<uint8_t> buffer(piece);
      bool finished = false;
      int code = kJobOk;
      while (!finished && code == kJobOk && out.size() <= mixed.size()) {
        size_t produced = 0;
        code = reader.Read(buffer.data(), piece, &produced, &finished);
        out.append(reinterpret_cast<char*>(buffer.data()), produced);
      }
      EXPECT_EQ(code, kJobOk) << options << " in pieces of " << piece;
      EXPECT_TRUE(finished) << options << " in pieces of " << piece;
      EXPECT_TRUE(out == mixed) << options << " in pieces of " << piece;
    }
  }
}

TEST_F(LzmaInteropTest, DamagedContainersAreRefusedWithoutACrash) {
  std::string good = dir_ / "good.cab";
  ASSERT_TRUE(FileCompress::CompressFile(original_, good, 5));
  const std::string bytes = ReadFile(good);
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 0x55;
  std::string huge_dict = bytes;
  huge_dict[4] = static_cast<char>(0xFF);  // a 4 GiB dictionary
  std::string bad_props = bytes;
  bad_props[0] = static_cast<char>(0xFF);
  const Case kCases[] = {
      {"header only", bytes.substr(0, 13), kJobDataBroken},
      {"short header", bytes.substr(0, 12), kJobReadFailed},
      {"empty", "", kJobReadFailed},
      {"truncated stream", bytes.substr(0, bytes.size() - 100), kJobDataBroken},
      {"missing last byte", bytes.substr(0, bytes.size() - 1), kJobDataBroken},
      {"corrupted stream", flipped, kJobDataBroken},
      {"bytes after the end marker", bytes + std::string(5000, '\0'), kJobDataBroken},
      {"dictionary beyond the memory limit", huge_dict, kJobDataBroken},
      {"invalid properties", bad_props, kJobDataBroken},
  };
  for (const Case& c : kCases) {
    std::string path = dir_.Write("case.cab", c.bytes);
    EXPECT_EQ(Unpack(path, dir_ / "case.out").code, c.code) << c.name;
  }
}

// liblzma's verdict on a container: the stream, given an unknown size so that it must end with
// its marker, yields exactly the size field's bytes, and nothing follows the marker.
bool LiblzmaAccepts(const std::string& container, std::string* out) {
  if (container.size() < kContainerHeaderSize) return false;
  uint64_t expected = 0;
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | static_cast<uint8_t>(container[5 + i]);
  std::string input = container;
  for (int i = 5; i < 13; ++i) input[i] = static_cast<char>(0xFF);
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, kDecoderMemoryLimit) != LZMA_OK) return false;
  strm.next_in = reinterpret_cast<const uint8_t*>(input.data());
  strm.avail_in = input.size();
  std::vector<uint8_t> buffer(1 << 16);
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && out->size() <= expected) {
    strm.next_out = buffer.data();
    strm.avail_out = buffer.size();
    ret = lzma_code(&strm, LZMA_FINISH);
    out->append(reinterpret_cast<char*>(buffer.data()), buffer.size() - strm.avail_out);
  }
  bool ok = ret == LZMA_STREAM_END && strm.avail_in == 0 && out->size() == expected;
  lzma_end(&strm);
  return ok;
}

// Streams at the edges of what is valid get liblzma's verdict here, read in small and odd pieces:
// windows on both sides of the farthest match's distance (the header's size is rounded up as
// liblzma rounds it), a window of 0, wrong size fields, one byte too many or too few, a first
// coder byte that is not 0, lc + lp above 4, the empty stream.
TEST_F(LzmaInteropTest, EdgeStreamsGetLiblzmasVerdict) {
  std::string block;
  uint64_t x = 5;
  for (int i = 0; i < 8192; ++i) block += static_cast<char>((x = x * 6364136223846793005ull + 1) >> 56);
  // The second copy of the block is a match 9192 bytes back.
  const std::string content = block + std::string(1000, 'x') + block;
  const std::string input = dir_.Write("edge.bin", content);
  std::string packed = dir_ / "edge.lzma";
  ASSERT_TRUE(Shell("xz --format=lzma --lzma1=dict=64KiB -c '" + input + "' > '" + packed + "'"));
  SetSizeField(packed, content.size());
  const std::string good = ReadFile(packed);
  std::string empty_packed = dir_ / "empty.lzma";
  ASSERT_TRUE(Shell("xz --format=lzma -c /dev/null > '" + empty_packed + "'"));
  SetSizeField(empty_packed, 0);
  const std::string empty = ReadFile(empty_packed);

  auto with_window = [&](uint32_t window) {
    std::string bytes = good;
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>(window >> (8 * i));
    return bytes;
  };
  auto with_size = [](std::string bytes, uint64_t size) {
    for (int i = 0; i < 8; ++i) bytes[5 + i] = static_cast<char>(size >> (8 * i));
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"as written", good},
      {"window 0", with_window(0)},
      {"window 4096", with_window(4096)},
      {"size field one more", with_size(good, content.size() + 1)},
      {"size field one less", with_size(good, content.size() - 1)},
      {"size field 0", with_size(good, 0)},
      {"one byte after the end marker", good + std::string(1, '\0')},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"first coder byte not 0", good.substr(0, 13) + "\x01" + good.substr(14)},
      {"lc 4 lp 1", std::string(1, static_cast<char>(4 + 9 * 1)) + good.substr(1)},
      {"empty stream", empty},
      {"empty stream promising a byte", with_size(empty, 1)},
      {"empty stream with a byte after it", empty + std::string(1, '\0')},
  };
  for (uint32_t window = 9160; window <= 9216; window += 1) {
    cases.push_back({"window " + std::to_string(window), with_window(window)});
  }
  int accepted = 0;
  for (const Case& c : cases) {
    std::string theirs;
    const bool their_ok = LiblzmaAccepts(c.bytes, &theirs);
    accepted += their_ok ? 1 : 0;
    std::string path = dir_.Write("edge.cab", c.bytes);
    for (size_t piece : {size_t{1}, size_t{4093}, size_t{65536}}) {
      LzmaContainerReader reader;
      std::string ours;
      int code = reader.Open(path);
      std::vector<uint8_t> buffer(piece);
      bool finished = false;
      while (code == kJobOk && !finished && ours.size() <= content.size()) {
        size_t produced = 0;
        code = reader.Read(buffer.data(), piece, &produced, &finished);
        ours.append(reinterpret_cast<char*>(buffer.data()), produced);
      }
      const bool our_ok = code == kJobOk && finished;
      EXPECT_EQ(our_ok, their_ok) << c.name << " in pieces of " << piece;
      if (!our_ok) {
        EXPECT_EQ(code, kJobDataBroken) << c.name << " in pieces of " << piece;
      } else if (their_ok) {
        EXPECT_TRUE(ours == theirs) << c.name << " in pieces of " << piece;
      }
    }
  }
  // The table holds both kinds: the windows reach from refused to accepted.
  EXPECT_GT(accepted, 3);
  EXPECT_LT(accepted, static_cast<int>(cases.size()) - 10);
}

TEST(FileCompressTest, JobRules) {
  TempDir dir;
  std::string source = dir.Write("s.bin", Sample(1000));
  ASSERT_TRUE(FileCompress::CompressFile(source, dir / "s.cab", 3));
  FileCompress compress;
  std::string digest;
  EXPECT_EQ(compress.Run(nullptr), kJobWrongState);  // no job
  EXPECT_TRUE(compress.SetFiles(dir / "s.cab", dir / "deep/er/out.bin"));
  EXPECT_FALSE(compress.SetFiles(dir / "s.cab", dir / "other.bin"));  // one job at a time
  EXPECT_FALSE(compress.GetHash(&digest));
  EXPECT_EQ(compress.Run(nullptr), kJobOk);  // the output's folders are made
  EXPECT_EQ(compress.GetTotalSize(), 1000u);
  EXPECT_EQ(compress.GetDoneSize(), 1000u);
  EXPECT_EQ(compress.Run(nullptr), kJobWrongState);  // needs a new SetFiles
  EXPECT_FALSE(compress.GetHash(&digest, 32));
  EXPECT_TRUE(compress.GetHash(&digest, 33));
  EXPECT_EQ(digest, Md5Of(source));
  // A job that does not ask for the digest has none.
  EXPECT_TRUE(compress.SetFiles(dir / "s.cab", dir / "nohash.bin", /*hash=*/false));
  EXPECT_EQ(compress.Run(nullptr), kJobOk);
  EXPECT_EQ(ReadFile(dir / "nohash.bin"), ReadFile(source));
  EXPECT_FALSE(compress.GetHash(&digest, 33));

  EXPECT_TRUE(compress.SetFiles(dir / "missing.cab", dir / "o.bin"));
  EXPECT_EQ(compress.Run(nullptr), kJobOpenFailed);
  dir.Write("blocker", "x");
  EXPECT_TRUE(compress.SetFiles(dir / "s.cab", dir / "blocker/o.bin"));
  EXPECT_EQ(compress.Run(nullptr), kJobCreateFailed);
  // No space left: the failure comes from the writing thread, and may come only at the close.
  EXPECT_TRUE(compress.SetFiles(dir / "s.cab", "/dev/full"));
  EXPECT_EQ(compress.Run(nullptr), kJobWriteFailed);
  EXPECT_FALSE(compress.GetHash(&digest, 33));

  platform::Event cancel(true, true);
  EXPECT_TRUE(compress.SetFiles(dir / "s.cab", dir / "c.bin"));
  EXPECT_EQ(compress.Run(&cancel), kJobCancelled);

  EXPECT_FALSE(FileCompress::CompressFile(dir / "missing", dir / "x.cab", 5));
}

TEST(FileHashTest, DigestsAndCodes) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* md5;
  };
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string(200000, 'a'), ""},  // several 64 KiB pieces
  };
  FileHash hash;
  for (const Case& c : kCases) {
    std::string path = dir.Write("h.bin", c.content);
    std::string digest;
    hash.SetFile(path);
    EXPECT_EQ(hash.ComputeFile(&digest, 33, nullptr), kJobOk);
    if (*c.md5 != '\0') {
      EXPECT_EQ(digest, c.md5) << c.content;
    }
    EXPECT_EQ(hash.GetFileSize(), c.content.size());
    EXPECT_EQ(hash.GetHashedBytes(), c.content.size());
  }
  std::string digest = "kept";
  hash.SetFile(dir / "h.bin");
  EXPECT_EQ(hash.ComputeFile(&digest, 32, nullptr), kJobDataBroken);  // no room for 32 + NUL
  hash.SetFile(dir / "missing");
  EXPECT_EQ(hash.ComputeFile(&digest, 33, nullptr), kJobOpenFailed);
  hash.SetFile(dir.path().string());
  EXPECT_EQ(hash.ComputeFile(&digest, 33, nullptr), kJobOpenFailed);
  platform::Event cancel(true, true);
  hash.SetFile(dir / "h.bin");
  EXPECT_EQ(hash.ComputeFile(&digest, 33, &cancel), kJobCancelled);

  // Bytes handed over directly; the digest closes until Reset.
  hash.Reset();
  EXPECT_TRUE(hash.Update("ab", 2));
  EXPECT_TRUE(hash.Update("c", 1));
  EXPECT_TRUE(hash.GetHexDigest(&digest));
  EXPECT_EQ(digest, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexLower(hash.GetDigestBytes(), FileHash::kDigestSize), digest);
  EXPECT_FALSE(hash.Update("x", 1));
  EXPECT_FALSE(hash.GetHexDigest(&digest));
  hash.Reset();
  EXPECT_TRUE(hash.Update("x", 1));
}

TEST(FileUtilTest, Helpers) {
  TempDir dir;
  std::string source = "Data\\MAPS/Ünïcode.PAK";
  std::string lowered;
  EXPECT_TRUE(LowerCasePath(&source, &lowered));
  EXPECT_EQ(lowered, "data\\maps/Ünïcode.pak");
  EXPECT_FALSE(LowerCasePath(nullptr, &lowered));
  EXPECT_FALSE(LowerCasePath(&source, nullptr));

  std::string file = dir.Write("f.bin", "12345");
  EXPECT_EQ(GetSmallFileSize(file), 5);
  EXPECT_EQ(GetSmallFileSize(dir / "missing"), -1);

  dir.Write("tree/a/b/c.txt", "c");
  dir.Write("tree/a/d.txt", "d");
  dir.Write("tree/e.txt", "e");
  std::filesystem::create_directories(dir / "tree/empty");
  std::filesystem::create_symlink(dir.path(), dir / "tree/link-to-parent");
  EXPECT_FALSE(RemoveFolder(dir / "tree"));  // not empty
  EXPECT_TRUE(DeletePath(dir / "tree"));     // a folder goes as a whole tree
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_TRUE(std::filesystem::exists(file));  // the link was removed, not followed
  EXPECT_TRUE(DeletePath(file));
  EXPECT_TRUE(DeletePath(file));  // already gone
  EXPECT_TRUE(RemoveFolder(dir / "never"));
  EXPECT_TRUE(DeleteFolderTree(dir / "never"));
}

TEST(FileUtilTest, EntryNamesFromTheDiskAreNeverSplit) {
  // A backslash is an ordinary character in a Linux file name; read as a separator, these
  // entries would name the victims two levels above the tree.
  TempDir dir;
  std::string victim = dir.Write("victim.txt", "keep me");
  dir.Write("victim-folder/inner.txt", "keep me too");
  dir.Write("a/tree/..\\..\\victim.txt", "entry");
  dir.Write("a/tree/..\\..\\victim-folder/x", "entry");
  dir.Write("a/tree/sub/..\\..\\..\\victim.txt", "entry");
  EXPECT_TRUE(DeleteFolderTree(dir / "a/tree"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a/tree"));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ReadFile(dir / "victim-folder/inner.txt"), "keep me too");
  // The same through DeletePath, which hands folders to DeleteFolderTree.
  dir.Write("b/..\\victim.txt", "entry");
  EXPECT_TRUE(DeletePath(dir / "b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  EXPECT_EQ(ReadFile(victim), "keep me");
}

}  // namespace
}  // namespace transfer
