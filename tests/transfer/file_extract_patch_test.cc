#include "launcher_web/transfer/file_extract_patch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "launcher_web/transfer/file_compress.h"
#include "support/temp_dir.h"
#include "tools/delta/vcdiff_encoder.h"

namespace transfer {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 3 == 0 ? rng() : i >> 4);
  return s;
}

std::string Md5(const std::string& path) {
  FileHash hash;
  hash.SetFile(path);
  std::string digest;
  hash.ComputeFile(&digest, 33, nullptr);
  return digest;
}

class FileExtractPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = Noise(6 << 20, 1);
    new_ = old_.substr(0, 1 << 20) + Noise(300000, 2) + old_.substr(1 << 20);
    new_.replace(4 << 20, 100000, Noise(100000, 3));
    old_path_ = dir_.Write("game/data.pak", old_);
    std::string delta;
    publish::VcdiffEncoderOptions options;
    options.checksum = true;
    publish::EncodeVcdiff(old_, new_, options, &delta);
    std::string raw = dir_.Write("delta.vcdiff", delta);
    patch_path_ = dir_ / "patch/1-1-2.cab";
    ASSERT_TRUE(FileCompress::CompressFile(raw, patch_path_, 5));
  }

  int Apply(FileExtractPatch* extract, const std::string& patch, const std::string& dictionary,
            const std::string& target, platform::Event* cancel = nullptr) {
    extract->Setup(patch, dictionary, target, static_cast<uint32_t>(new_.size()));
    return extract->Run(cancel);
  }

  TempDir dir_;
  std::string old_, new_;
  std::string old_path_, patch_path_;
};

TEST_F(FileExtractPatchTest, AppliesAndHashesOnTheWay) {
  FileExtractPatch extract;
  std::string target = dir_ / "new/folder/data.pak.tmp";  // the folder does not exist yet
  EXPECT_EQ(Apply(&extract, patch_path_, old_path_, target), kJobOk);
  EXPECT_TRUE(ReadFile(target) == new_);
  std::string digest;
  EXPECT_FALSE(extract.GetTargetHash(&digest, 32));
  EXPECT_TRUE(extract.GetTargetHash(&digest));
  EXPECT_EQ(digest, Md5(target));
  EXPECT_EQ(extract.GetWrittenSize(), new_.size());
  EXPECT_EQ(extract.GetTotalSize(), new_.size());
  EXPECT_EQ(extract.QueuedBlocks(), 0u);
  // A second run needs a new setup.
  EXPECT_EQ(extract.Run(nullptr), kJobWrongState);
}

TEST_F(FileExtractPatchTest, XdeltaPatchInTheContainer) {
  std::string new_path = dir_.Write("new.bin", new_);
  std::string raw = dir_ / "x.vcdiff";
  ASSERT_EQ(std::system(("xdelta3 -f -e -S none -A -n -s '" + old_path_ + "' '" + new_path + "' '" +
                         raw + "'").c_str()), 0);
  ASSERT_TRUE(FileCompress::CompressFile(raw, dir_ / "x.cab", 5));
  FileExtractPatch extract;
  EXPECT_EQ(Apply(&extract, dir_ / "x.cab", old_path_, dir_ / "x.out"), kJobOk);
  EXPECT_TRUE(ReadFile(dir_ / "x.out") == new_);
}

TEST_F(FileExtractPatchTest, Failures) {
  std::string empty = dir_.Write("empty.bin", "");
  std::string other_old = dir_.Write("other.bin", Noise(6 << 20, 9));
  std::string broken = dir_.Write("broken.cab", ReadFile(patch_path_).substr(0, 5000));
  std::string not_a_delta = dir_ / "text.cab";
  ASSERT_TRUE(FileCompress::CompressFile(old_path_, not_a_delta, 1));
  std::string huge = dir_ / "huge.bin";
  std::filesystem::resize_file(dir_.Write("huge.bin", "x"), int64_t{1} << 31);  // sparse
  dir_.Write("blocker", "x");

  struct Case {
    const char* name;
    std::string patch, dictionary, target;
    int code;
  };
  const Case kCases[] = {
      {"empty old file", patch_path_, empty, dir_ / "t1", kJobOpenFailed},
      {"missing old file", patch_path_, dir_ / "missing", dir_ / "t2", kJobOpenFailed},
      {"missing patch", dir_ / "missing.cab", old_path_, dir_ / "t3", kJobOpenFailed},
      {"old file of 2 GiB", patch_path_, huge, dir_ / "t4", kJobTooLarge},
      {"patch of 2 GiB", huge, old_path_, dir_ / "t5", kJobTooLarge},
      {"target folder blocked", patch_path_, old_path_, dir_ / "blocker/t6", kJobCreateFailed},
      {"broken container", broken, old_path_, dir_ / "t7", kJobDataBroken},
      {"not a delta", not_a_delta, old_path_, dir_ / "t8", kJobDeltaOrClose},
      {"checksum against another old file", patch_path_, other_old, dir_ / "t9", kJobDeltaOrClose},
      // Every write fails (no space left) while the hashing thread goes on: neither may hang.
      {"target device full", patch_path_, old_path_, "/dev/full", kJobWriteFailed},
  };
  for (const Case& c : kCases) {
    FileExtractPatch extract;
    EXPECT_EQ(Apply(&extract, c.patch, c.dictionary, c.target), c.code) << c.name;
    std::string digest;
    EXPECT_FALSE(extract.GetTargetHash(&digest)) << c.name;
    EXPECT_EQ(extract.QueuedBlocks(), 0u) << c.name;
  }
}

// The old file is read with plain reads: when it is cut short after it was opened (another
// program writing it), copies from the lost part fail cleanly instead of faulting on a view past
// its end, and what is still there copies as before.
TEST_F(FileExtractPatchTest, AnOldFileCutShortUnderTheCopiesFailsThemWithoutACrash) {
  DictionaryFile dictionary;
  ASSERT_EQ(dictionary.Open(old_path_), kJobOk);
  ASSERT_EQ(::truncate(old_path_.c_str(), 1 << 20), 0);
  OutputFile output;
  ASSERT_EQ(output.Create(dir_ / "cut.out", nullptr, nullptr), kJobOk);
  EXPECT_TRUE(output.AppendFromDictionary(dictionary, 0, 1 << 19));
  EXPECT_FALSE(output.AppendFromDictionary(dictionary, 2 << 20, 1 << 19));
  std::vector<uint8_t> into(4096);
  EXPECT_FALSE(dictionary.Read((1 << 20) - 100, 4096, into.data()));  // runs past the new end
  EXPECT_TRUE(output.Close());
  EXPECT_TRUE(ReadFile(dir_ / "cut.out") == old_.substr(0, 1 << 19));
}

// Cancels at the first progress report, from the decoding thread itself. The delta is one window,
// decoded at once when its last block comes, so the report comes during that block and the cancel
// is met before the decoding finishes; a second thread that waited for the report (as this test
// did) lost the race whenever the rest of the window was decoded before it woke.
class CancelAtFirstProgress : public FileExtractPatch {
 public:
  explicit CancelAtFirstProgress(platform::Event* cancel) : cancel_(cancel) {}
  void OnProgress(uint32_t written) override {
    FileExtractPatch::OnProgress(written);
    if (written != 0) cancel_->Set();
  }

 private:
  platform::Event* cancel_;
};

TEST_F(FileExtractPatchTest, CancelLeavesNoBlockBehind) {
  platform::Event cancel(true, false);
  CancelAtFirstProgress extract(&cancel);
  EXPECT_EQ(Apply(&extract, patch_path_, old_path_, dir_ / "c.out", &cancel), kJobCancelled);
  EXPECT_GT(extract.GetWrittenSize(), 0u);
  EXPECT_EQ(extract.QueuedBlocks(), 0u);
  // The same object applies the next patch normally.
  EXPECT_EQ(Apply(&extract, patch_path_, old_path_, dir_ / "c2.out"), kJobOk);
}

}  // namespace
}  // namespace transfer
