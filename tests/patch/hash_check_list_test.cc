/*
 * Tests the signed hash list against real RSA keys that the openssl command-line tool generates
 * once per suite in a temporary directory. SignedFile builds a list with Add and signs it into a
 * small descriptor file with Sign. VerifyFile reads that file back through IniDocument, calls Load
 * and then Verify with the public key. The private key signs and the matching public key checks,
 * so each pair must come from the same MakeKeys call. The tests check round trips, that changed
 * files fail, that signatures made directly with openssl are accepted, and the packed byte layout.
 */
#include "launcher_web/patch/hash_check_list.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace patch {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// std::system returns 0 when the command exits successfully, so any openssl failure shows up here
// as false.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Key pairs made by the openssl tool: DER PKCS#1 private and public keys.
struct KeyPair {
  std::string pem, private_der, public_der;
};

// Three openssl runs: generate a PEM key with the given size and public exponent, then convert it
// to a traditional DER private key for Sign and a DER RSAPublicKey for Verify.
KeyPair MakeKeys(const TempDir& dir, const std::string& name, int bits, int exponent) {
  KeyPair k{dir / (name + ".pem"), dir / (name + ".der"), dir / (name + ".pub.der")};
  EXPECT_TRUE(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                    " -pkeyopt rsa_keygen_pubexp:" + std::to_string(exponent) + " -out '" + k.pem +
                    "' 2>/dev/null"));
  EXPECT_TRUE(Shell("openssl rsa -in '" + k.pem + "' -traditional -outform DER -out '" +
                    k.private_der + "' 2>/dev/null"));
  EXPECT_TRUE(Shell("openssl rsa -in '" + k.pem + "' -RSAPublicKey_out -outform DER -out '" +
                    k.public_der + "' 2>/dev/null"));
  return k;
}

class HashCheckListTest : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite, because RSA generation, above all at 3072 bits, is
  // slow; TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The launcher's key form (1024 bits, exponent 3) and the tool's (3072 bits, 65537).
    small_ = new KeyPair(MakeKeys(*dir_, "small", 1024, 3));
    large_ = new KeyPair(MakeKeys(*dir_, "large", 3072, 65537));
  }
  static void TearDownTestSuite() {
    delete small_;
    delete large_;
    delete dir_;
  }

  // The test's own return codes keep apart the failure points: -9 when the text does not parse, -8
  // when Load does not return 1; otherwise Verify's result, which these tests expect as 1 for a
  // match, 0 for a mismatch and -1 for an unusable key.
  static int VerifyFile(const std::string& path, const KeyPair& keys) {
    std::string text = ReadFile(path);
    IniRef doc(IniDocument::Create(path, text.data(), text.size()));
    if (!doc) return -9;
    HashCheckList list;
    if (list.Load(*doc) != 1) return -8;
    std::string key = ReadFile(keys.public_der);
    return list.Verify(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  }

  // The file already holds a Download section, so the test can check that signing adds the hash
  // section and leaves the existing text in place.
  static std::string SignedFile(const std::string& name, const std::vector<HashCheckList::Entry>& entries,
                                const KeyPair& keys) {
    std::string path = dir_->Write(name, "[Download]\r\nVersion=3\r\n");
    HashCheckList list;
    for (const auto& e : entries) list.Add(e.path, e.value);
    std::string key = ReadFile(keys.private_der);
    EXPECT_EQ(list.Sign(reinterpret_cast<const uint8_t*>(key.data()), key.size(), path), 1);
    return path;
  }

  static TempDir* dir_;
  static KeyPair* small_;
  static KeyPair* large_;
};
TempDir* HashCheckListTest::dir_ = nullptr;
KeyPair* HashCheckListTest::small_ = nullptr;
KeyPair* HashCheckListTest::large_ = nullptr;

// The last value, "0", is deliberately short, and the mixed slashes and case show that paths are
// signed as given.
const std::vector<HashCheckList::Entry> kEntries = {
    {"Binaries\\ORNA.exe", "0123456789abcdef0123456789abcdef"},
    {"data/a.pak", "fedcba9876543210fedcba9876543210"},
    {"cheat.dll", "0"},
};

TEST_F(HashCheckListTest, SignedListsVerifyWithTheirKey) {
  EXPECT_EQ(ReadFile(small_->public_der).size(), 138u);  // the launcher's key form
  for (const KeyPair* keys : {small_, large_}) {
    std::string path = SignedFile("signed.ini", kEntries, *keys);
    EXPECT_EQ(VerifyFile(path, *keys), 1);
    EXPECT_NE(ReadFile(path).find("[Download]\r\nVersion=3"), std::string::npos);  // kept
    EXPECT_EQ(VerifyFile(path, keys == small_ ? *large_ : *small_), 0);  // another key
  }
  // Any order of the entries gives the same packed block.
  std::vector<HashCheckList::Entry> reversed(kEntries.rbegin(), kEntries.rend());
  // Both files are signed with the large key, so only the entry order differs between a.ini and
  // b.ini.
  std::string a = ReadFile(SignedFile("a.ini", kEntries, *large_));
  std::string b = ReadFile(SignedFile("b.ini", reversed, *large_));
  // 38 characters are "hash=" (5), the 32 hex digits and one more character, so equal hash lines
  // mean equal digests of the packed block.
  auto hash_line = [](const std::string& s) { return s.substr(s.find("hash="), 38); };
  EXPECT_EQ(hash_line(a), hash_line(b));
}

TEST_F(HashCheckListTest, AnyChangeBreaksIt) {
  std::string good = ReadFile(SignedFile("good.ini", kEntries, *small_));
  int serial = 0;
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return dir_->Write("changed" + std::to_string(serial++) + ".ini", s);
  };
  // The first signature digit is swapped between 0 and 1, which changes the signed value while
  // keeping valid hex.
  size_t sig_at = good.find("signature=") + 10;
  std::string first_sig_char(1, good[sig_at]);
  std::string flipped_sig_char = first_sig_char == "0" ? "1" : "0";
  std::string hash = good.substr(good.find("hash=") + 5, 32);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string path;
    int expected;
  };
  // Each edit is made on a fresh copy of the good file. Content changes that still parse give 0
  // from Verify, while unreadable hex or a missing field makes Load fail, giving -8. An upper-case
  // hash gives 0, which shows the hash text is compared as written.
  const Case kCases[] = {
      {"path changed", replace("data/a.pak", "data/b.pak"), 0},
      {"value changed", replace("fedcba9876543210fedcba9876543210", "fedcba9876543210fedcba9876543211"), 0},
      {"hash changed", replace("hash=" + hash, "hash=" + std::string(32, '0')), 0},
      {"hash in upper case", replace("hash=" + hash, "hash=" + upper), 0},
      {"signature changed", replace("signature=" + first_sig_char, "signature=" + flipped_sig_char), 0},
      {"signature with a g", replace("signature=" + first_sig_char, "signature=g"), -8},
      {"entry missing", replace("value2=0", "value2="), -8},
      {"no hash", replace("hash=" + hash, "hash="), -8},
  };
  for (const Case& c : kCases) EXPECT_EQ(VerifyFile(c.path, *small_), c.expected) << c.name;
  // A garbage key cannot be processed.
  std::string text = good;
  IniRef doc(IniDocument::Create("", text.data(), text.size()));
  HashCheckList list;
  ASSERT_EQ(list.Load(*doc), 1);
  const uint8_t junk[] = {1, 2, 3};
  // Three bytes cannot be read as a DER public key, so Verify reports -1 instead of a mismatch.
  EXPECT_EQ(list.Verify(junk, sizeof(junk)), -1);
}

TEST_F(HashCheckListTest, SignatureMadeOutsideTheProject) {
  // The publisher's own tooling: openssl pkeyutl over the DER DigestInfo block.
  HashCheckList list;
  for (const auto& e : kEntries) list.Add(e.path, e.value);
  std::string hex;
  uint8_t digest[16];
  // Pack fills the hex hash and the 16-byte MD5 digest. DigestInfo wraps the digest in the DER
  // structure that PKCS#1 v1.5 signing expects, so pkeyutl can sign it without the project's code.
  ASSERT_TRUE(list.Pack(&hex, digest));
  std::string block = dir_->Write("block.bin", HashCheckList::DigestInfo(digest));
  ASSERT_TRUE(Shell("openssl pkeyutl -sign -inkey '" + small_->pem +
                    "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + block + "' -out '" + (*dir_ / "sig.bin") +
                    "'"));
  std::string signature = ReadFile(*dir_ / "sig.bin");
  std::string signature_hex;
  char byte[3];
  for (unsigned char c : signature) {
    std::snprintf(byte, sizeof(byte), "%02X", c);  // upper-case digits are accepted too
    signature_hex += byte;
  }
  // The file is written by hand with only "\n" line endings, no Download section and fileN/valueN
  // keys in list order, so Load accepts more than the layout Sign produces.
  std::string ini = "[CheckHash]\ncount=3\nhash=" + hex + "\nsignature=" + signature_hex + "7\n";
  for (size_t i = 0; i < kEntries.size(); ++i) {
    ini += "file" + std::to_string(i) + "=" + kEntries[i].path + "\nvalue" + std::to_string(i) + "=" +
           kEntries[i].value + "\n";
  }
  // (The trailing odd character of the signature is ignored.)
  EXPECT_EQ(VerifyFile(dir_->Write("outside.ini", ini), *small_), 1);
}

TEST_F(HashCheckListTest, EmptyListAndLongPaths) {
  // count 0: the hash is the MD5 of no data.
  std::string path = SignedFile("empty.ini", {}, *small_);
  EXPECT_NE(ReadFile(path).find("hash=d41d8cd98f00b204e9800998ecf8427e"), std::string::npos);
  EXPECT_EQ(VerifyFile(path, *small_), 1);

  // A path beyond 260 units is cut in the packed form; equal paths keep their order.
  HashCheckList list;
  std::string long_path(300, 'p');
  list.Add(long_path, "0");
  list.Add("Same", "1");
  list.Add("same", "2");
  std::string hex;
  uint8_t digest[16];
  ASSERT_TRUE(list.Pack(&hex, digest));
  const std::string& packed = list.packed_bytes();
  // Each entry takes 600 bytes: a path field of 260 little-endian UTF-16 units (520 bytes), then
  // the value. Three entries make 1800.
  ASSERT_EQ(packed.size(), 1800u);
  // 'p' (0x70) is above 'S' (0x53) as a byte, so putting the long path first means the sort
  // ignores case. "Same" then "same" shows that equal keys keep their insertion order.
  EXPECT_EQ(packed[0], 'p');       // "p..." sorts before "same"
  EXPECT_EQ(packed[519], '\0');    // high byte of unit 259
  EXPECT_EQ(packed[518], 'p');     // unit 259 is still the path
  EXPECT_EQ(packed[520], '0');     // then the value
  EXPECT_EQ(packed[600 + 520], '1');
  EXPECT_EQ(packed[1200 + 520], '2');
}

}  // namespace
}  // namespace patch
