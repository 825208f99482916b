/*
 * Tests the VCDIFF decoder in both directions against the xdelta3 command-line tool, and against
 * the publisher's own encoder with and without window checksums. It also covers edge-shaped
 * inputs, hand-built malformed windows, size limits and random mutations. MakePair builds an old
 * file and an edited new file from a seed. Decode feeds a delta to a VcdiffDecoder in randomly
 * sized chunks, so each check also crosses arbitrary chunk boundaries. Header, Window and Op
 * assemble raw delta bytes field by field for the malformed and limit cases.
 */
#include "launcher_web/transfer/vcdiff_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "support/temp_dir.h"
#include "support/vcdiff_memory.h"
#include "tools/delta/vcdiff_encoder.h"

namespace transfer {
namespace {

using testing_support::MemoryDictionary;
using testing_support::MemoryOutput;
using testing_support::ReadFile;
using testing_support::TempDir;
using namespace vcdiff;

// An old file and a realistic new version of it: some blocks changed, some inserted, some
// deleted and a range moved.
struct FilePair {
  std::string old_file, new_file;
};

// The same seed always yields the same pair. In each 4096-byte block, the first 2048 bytes follow
// an arithmetic pattern and the rest are random.
FilePair MakePair(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  FilePair pair;
  pair.old_file.resize(size);
  for (size_t i = 0; i < size; ++i) {
    // Structured, partly repetitive content like game data.
    pair.old_file[i] = static_cast<char>((i % 4096 < 2048) ? (i * 7 + (i >> 9)) : rng());
  }
  std::string n = pair.old_file;
  for (int k = 0; k < 20; ++k) {  // changed blocks
    // Choosing start positions below size minus 600 keeps each 500-byte change inside the string.
    size_t at = rng() % (n.size() - 600);
    for (size_t j = 0; j < 500; ++j) n[at + j] = static_cast<char>(rng());
  }
  for (int k = 0; k < 5; ++k) {  // insertions
    std::string inserted(1000 + rng() % 2000, '\0');
    for (char& c : inserted) c = static_cast<char>(rng());
    n.insert(rng() % n.size(), inserted);
  }
  // Starts below size minus 5000, so each 3000-byte erase has enough bytes after it.
  for (int k = 0; k < 5; ++k) n.erase(rng() % (n.size() - 5000), 3000);  // deletions
  // 20000 bytes are taken from one third of the way in and reinserted three quarters of the way
  // into the shortened string.
  std::string moved = n.substr(n.size() / 3, 20000);                   // a moved range
  n.erase(n.size() / 3, 20000);
  n.insert(n.size() * 3 / 4, moved);
  n += std::string(5000, 'z');  // a run
  pair.new_file = n;
  return pair;
}

// Decodes in chunks of random size.
bool Decode(const std::string& old_file, const std::string& delta, std::string* out,
            uint32_t seed = 1, std::string* error = nullptr) {
  MemoryDictionary dictionary(old_file);
  MemoryOutput output;
  VcdiffDecoder decoder(&dictionary, &output);
  std::mt19937 rng(seed);
  size_t at = 0;
  bool ok = true;
  // Feeding stops at the first failed chunk. FinishDecoding runs only if every chunk succeeded.
  while (ok && at < delta.size()) {
    // Chunk sizes range from 1 to 5000 bytes, clipped to what is left of the delta.
    size_t n = std::min<size_t>(delta.size() - at, 1 + rng() % 5000);
    ok = decoder.DecodeChunk(reinterpret_cast<const uint8_t*>(delta.data()) + at, n);
    at += n;
  }
  ok = ok && decoder.FinishDecoding();
  // The decoder's error text and output are returned even on failure, so callers can inspect a
  // partial output.
  if (error != nullptr) *error = decoder.error();
  *out = output.bytes;
  return ok;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

class XdeltaInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = MakePair(3 << 20, 11);
    old_path_ = dir_.Write("old.bin", pair_.old_file);
    new_path_ = dir_.Write("new.bin", pair_.new_file);
  }
  TempDir dir_;
  FilePair pair_;
  std::string old_path_, new_path_;
};

TEST_F(XdeltaInteropTest, XdeltaDeltasDecodeWithOurs) {
  struct Case {
    const char* name;
    const char* flags;
  };
  // Leaving out -n keeps xdelta3's window checksums, and leaving out -A keeps its application
  // header, as the case names show. -S none turns off its secondary compression in every case.
  const Case kCases[] = {
      {"plain, as the publisher makes them", "-e -S none -A -n"},
      {"level 9", "-e -9 -S none -A -n"},
      {"with xdelta3's window checksums", "-e -S none -A"},
      {"with an application header", "-e -S none -n"},
      {"small windows", "-e -S none -A -n -W 16384"},
  };
  for (const Case& c : kCases) {
    std::string delta_path = dir_ / "x.vcdiff";
    ASSERT_TRUE(Shell(std::string("xdelta3 -f ") + c.flags + " -s '" + old_path_ + "' '" +
                      new_path_ + "' '" + delta_path + "'"))
        << c.name;
    std::string out, error;
    EXPECT_TRUE(Decode(pair_.old_file, ReadFile(delta_path), &out, 7, &error)) << c.name << error;
    EXPECT_TRUE(out == pair_.new_file) << c.name;
  }
}

TEST_F(XdeltaInteropTest, OurDeltasDecodeWithXdelta) {
  std::string delta;
  publish::EncodeVcdiff(pair_.old_file, pair_.new_file, {}, &delta);
  std::string delta_path = dir_.Write("ours.vcdiff", delta);
  std::string out_path = dir_ / "by_xdelta.bin";
  // Needs xdelta3 on the PATH. The paths are single-quoted for the shell.
  ASSERT_TRUE(Shell("xdelta3 -f -d -s '" + old_path_ + "' '" + delta_path + "' '" + out_path + "'"));
  EXPECT_TRUE(ReadFile(out_path) == pair_.new_file);
  std::string out;
  EXPECT_TRUE(Decode(pair_.old_file, delta, &out));
  EXPECT_TRUE(out == pair_.new_file);

  // Our delta is about as small as xdelta3's best.
  std::string reference = dir_ / "ref.vcdiff";
  ASSERT_TRUE(Shell("xdelta3 -f -e -9 -S none -A -n -s '" + old_path_ + "' '" + new_path_ + "' '" +
                    reference + "'"));
  size_t theirs = ReadFile(reference).size();
  // Ours may be at most 10% larger than xdelta3 at level 9. For example, 100000 bytes of theirs
  // allow up to 110000 bytes of ours, with integer division.
  EXPECT_LE(delta.size(), theirs * 11 / 10) << "ours " << delta.size() << ", xdelta3 " << theirs;
}

TEST(VcdiffTest, ChecksummedDeltasAndTheWrongOldFile) {
  FilePair pair = MakePair(1 << 20, 5);
  publish::VcdiffEncoderOptions options;
  options.checksum = true;
  // A 100000-byte window over a 1 MiB file forces several windows, each with its own checksum.
  options.window_size = 100000;  // several windows
  std::string delta;
  publish::EncodeVcdiff(pair.old_file, pair.new_file, options, &delta);
  // With checksums on, byte 3, where Header() places the version, must be 'S' instead of 0.
  EXPECT_EQ(static_cast<uint8_t>(delta[3]), 'S');
  std::string out;
  EXPECT_TRUE(Decode(pair.old_file, delta, &out));
  EXPECT_TRUE(out == pair.new_file);

  std::string other = pair.old_file;
  // A single flipped bit in the middle of the old file must be caught by the checksum, not decoded
  // silently.
  other[other.size() / 2] ^= 1;
  std::string error;
  EXPECT_FALSE(Decode(other, delta, &out, 1, &error));
  EXPECT_EQ(error, "window checksum mismatch");
}

TEST(VcdiffTest, EdgeShapes) {
  struct Case {
    const char* name;
    std::string old_file;
    std::string new_file;
  };
  // Covers an empty output, no source data at all, identical files, a short repeating pattern and
  // a tiny edit. Windows of 1024 bytes split most cases into many windows.
  const Case kCases[] = {
      {"empty new file", "abc", ""},
      {"no old file", "", std::string(70000, 'q') + "tail"},
      {"identical", std::string(100000, 'x') + "end", std::string(100000, 'x') + "end"},
      {"period two", "ab", std::string(50001, 'a') + std::string(3, 'b')},
      {"tiny", "hello world", "hello there world"},
  };
  for (const Case& c : kCases) {
    for (bool checksum : {false, true}) {
      publish::VcdiffEncoderOptions options;
      options.checksum = checksum;
      options.window_size = 1024;
      std::string delta, out;
      publish::EncodeVcdiff(c.old_file, c.new_file, options, &delta);
      EXPECT_TRUE(Decode(c.old_file, delta, &out)) << c.name;
      EXPECT_TRUE(out == c.new_file) << c.name;
    }
  }
}

// Hand-made windows for the malformed cases.
std::string Header(uint8_t version = 0, uint8_t indicator = 0) {
  // The three magic bytes, then the version byte and the header indicator.
  return std::string("\xD6\xC3\xC4", 3) + static_cast<char>(version) + static_cast<char>(indicator);
}

// The fields of one window, written raw so a test can set each one to a wrong value.
struct WindowSpec {
  uint8_t indicator = 0;
  uint32_t segment_size = 0, segment_position = 0;
  uint32_t target_length = 0;
  uint8_t delta_indicator = 0;
  std::string data, inst, addr;
  // Lets a case announce a delta length that disagrees with the sections that follow.
  int32_t length_adjust = 0;  // added to the delta encoding's length
};

std::string Window(const WindowSpec& w) {
  std::string enc;
  AppendInteger(&enc, w.target_length);
  enc.push_back(static_cast<char>(w.delta_indicator));
  AppendInteger(&enc, static_cast<uint32_t>(w.data.size()));
  AppendInteger(&enc, static_cast<uint32_t>(w.inst.size()));
  AppendInteger(&enc, static_cast<uint32_t>(w.addr.size()));
  enc += w.data + w.inst + w.addr;
  std::string out(1, static_cast<char>(w.indicator));
  // Segment size and position are written only when the source or target bit is set. With both
  // bits set, as in a malformed case, they are still written just once.
  if (w.indicator & (kWinSource | kWinTarget)) {
    AppendInteger(&out, w.segment_size);
    AppendInteger(&out, w.segment_position);
  }
  // The addition is done in 64 bits so a negative adjustment works before the value is narrowed
  // again.
  AppendInteger(&out, static_cast<uint32_t>(static_cast<int64_t>(enc.size()) + w.length_adjust));
  return out + enc;
}

// A negative size means an opcode with no explicit size, one whose size comes from the code table.
std::string Op(uint8_t opcode, int size = -1) {
  std::string s(1, static_cast<char>(opcode));
  if (size >= 0) AppendInteger(&s, static_cast<uint32_t>(size));
  return s;
}

TEST(VcdiffTest, MalformedDeltasFailCleanly) {
  const std::string old_file = "0123456789abcdef";
  // ADD 3 "xyz" (opcode 4), then COPY mode SELF size 4 (opcode 20) from address 0.
  WindowSpec good;
  // The source segment covers all 16 bytes of old_file. ADD writes "xyz", then COPY takes 4 bytes
  // from address 0, which is "0123", giving 7 bytes.
  good.indicator = kWinSource;
  good.segment_size = 16;
  good.target_length = 7;
  good.data = "xyz";
  good.inst = Op(4) + Op(20);
  good.addr = std::string(1, 0);
  std::string out;
  ASSERT_TRUE(Decode(old_file, Header() + Window(good), &out));
  ASSERT_EQ(out, "xyz0123");

  // Each modified case copies the valid window and changes one field, so the named field is the
  // only thing wrong.
  auto with = [&](auto change) {
    WindowSpec w = good;
    change(w);
    return Header() + Window(w);
  };
  struct Case {
    const char* name;
    std::string delta;
  };
  const std::vector<Case> kCases = {
      {"empty", ""},
      {"bad magic", "\xD6\xC3\xC5\x00\x00"},
      {"unknown version", Header(2) + Window(good)},
      {"secondary compression", Header(0, kHdrDecompress) + std::string(1, 1) + Window(good)},
      {"custom code table", Header(0, kHdrCodeTable) + Window(good)},
      {"truncated header", Header().substr(0, 4)},
      {"truncated window", (Header() + Window(good)).substr(0, 19)},
      {"both source and target", with([](WindowSpec& w) { w.indicator = kWinSource | kWinTarget; })},
      {"window secondary compression", with([](WindowSpec& w) { w.delta_indicator = 1; })},
      {"segment beyond the old file", with([](WindowSpec& w) { w.segment_position = 10; })},
      {"target segment before any output", with([](WindowSpec& w) { w.indicator = kWinTarget; })},
      {"copy at the current position", with([](WindowSpec& w) { w.addr = std::string(1, 19); })},
      {"copy far past it", with([](WindowSpec& w) { w.addr = "\x87\xff\xff\xff\x7f"; })},
      {"HERE before the start", with([](WindowSpec& w) { w.inst = Op(4) + Op(36); w.addr = "\x7f"; })},
      {"NEAR overflow", with([](WindowSpec& w) { w.inst = Op(4) + Op(52); w.addr = "\x87\xff\xff\xff\x7f"; })},
      {"integer beyond 31 bits", with([](WindowSpec& w) { w.addr = "\x8f\xff\xff\xff\x7f"; })},
      {"six-byte integer", with([](WindowSpec& w) { w.addr = "\x80\x80\x80\x80\x80\x00"; })},
      {"add beyond the data", with([](WindowSpec& w) { w.data = "x"; })},
      {"instruction beyond the window", with([](WindowSpec& w) { w.target_length = 5; })},
      {"window shorter than announced", with([](WindowSpec& w) { w.target_length = 9; })},
      {"unused data bytes", with([](WindowSpec& w) { w.data = "xyzw"; })},
      {"section lengths disagree", with([](WindowSpec& w) { w.length_adjust = 1; })},
      {"section lengths short", with([](WindowSpec& w) { w.length_adjust = -1; })},
      {"huge window", with([](WindowSpec& w) { w.target_length = 0x7FFFFFFF; })},
      {"run without its byte", with([](WindowSpec& w) { w.data = ""; w.inst = Op(0, 5); w.addr = ""; w.target_length = 5; })},
  };
  // Each malformed delta must be refused rather than decoded. Crashes or hangs would surface as
  // test failures.
  for (const Case& c : kCases) {
    std::string error;
    EXPECT_FALSE(Decode(old_file, c.delta, &out, 3, &error)) << c.name;
  }
}

TEST(VcdiffTest, LimitsOnTheNewFile) {
  // One window whose RUN instruction (opcode 0, size 1000) repeats the single data byte 1000
  // times, with no source segment.
  WindowSpec w;
  w.target_length = 1000;
  w.data = "a";
  w.inst = Op(0, 1000);
  std::string delta = Header() + Window(w);
  // The window limit is inclusive: 999 refuses the 1000-byte window and 1000 accepts it.
  for (uint64_t limit : {999u, 1000u}) {
    MemoryDictionary dictionary("");
    MemoryOutput output;
    VcdiffDecoder decoder(&dictionary, &output);
    decoder.SetMaximumTargetWindowSize(limit);
    bool ok = decoder.DecodeChunk(reinterpret_cast<const uint8_t*>(delta.data()), delta.size()) &&
              decoder.FinishDecoding();
    EXPECT_EQ(ok, limit == 1000u) << limit;
  }
  MemoryDictionary dictionary("");
  MemoryOutput output;
  VcdiffDecoder decoder(&dictionary, &output);
  // Two 1000-byte windows total 2000 bytes, over the 1500-byte file limit, so feeding them must
  // fail.
  decoder.SetMaximumTargetFileSize(1500);
  std::string two = Header() + Window(w) + Window(w);
  EXPECT_FALSE(decoder.DecodeChunk(reinterpret_cast<const uint8_t*>(two.data()), two.size()));
}

TEST(VcdiffTest, MutatedDeltasNeverCrash) {
  FilePair pair = MakePair(200000, 9);
  std::string delta;
  publish::VcdiffEncoderOptions options;
  options.window_size = 50000;
  publish::EncodeVcdiff(pair.old_file, pair.new_file, options, &delta);
  std::mt19937 rng(123);
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    std::string mutated = delta;
    // Each round applies 1 to 4 edits, each one a byte overwrite, a truncation or an inserted
    // byte.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: mutated[rng() % mutated.size()] = static_cast<char>(rng()); break;
        case 1: mutated.resize(rng() % mutated.size()); break;
        case 2: mutated.insert(rng() % mutated.size(), 1, static_cast<char>(rng())); break;
      }
      // A truncation can empty the string, and any further edit would then take rng() modulo 0.
      if (mutated.empty()) break;
    }
    std::string out;
    if (!Decode(pair.old_file, mutated, &out, round)) ++failures;
    // Even a corrupted delta must not make the output grow more than 100000 bytes beyond the real
    // new file.
    EXPECT_LE(out.size(), pair.new_file.size() + 100000u);
  }
  // At least some mutations must be detected, or the mutation loop tested nothing.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace transfer
