// Signatures made by Debian's minisign at test time, checked by our verifier.
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vrn::minisign::parse_public_key;
using vrn::minisign::parse_signature;
using vrn::minisign::verify;

namespace {

// A file that cannot be opened gives an empty string, so a missing key or signature shows up later
// as a parse error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

std::string b64(const std::string& s) {
  // The length libsodium reports counts the terminating NUL: 3 input bytes need 4 characters, and
  // it returns 5.
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Standard input is /dev/null so that a prompt cannot hang the test. A failed assertion here
// leaves only this function; the caller goes on with the failure recorded.
void run(const std::string& cmd) {
  int rc = std::system((cmd + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// Replaces line `index` of a signature file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Keys and signatures are made once and shared by the tests of the suite, so a test must work on
// copies (bytes(), with_line()) and leave the statics as they are.
class update_minisign : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::string release;        // the signed file
  static inline std::string pub_a, pub_b;   // key files
  static inline std::string sig_a, sig_b, sig_legacy;

  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/vrn-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string m = VRN_MINISIGN_PROGRAM;
    const std::string d = dir.string();
    release = "Varnotto 0.26.0 installer\n";
    // 7 and 256 have no common factor, so every byte value turns up within 256 steps, NUL and line
    // breaks included: 0, 7, 14 and so on to 252, then 3. The whole file has 26 + 4000 bytes.
    for (int i = 0; i < 4000; ++i) release += static_cast<char>(i * 7 % 256);
    write_file(dir / "release.bin", release);
    // -W makes keys without a password, so nothing has to be typed. Signing needs the keys and the
    // release file on disk, so the order of these commands matters.
    run(m + " -G -W -f -p " + d + "/a.pub -s " + d + "/a.key");
    run(m + " -G -W -f -p " + d + "/b.pub -s " + d + "/b.key");
    run(m + " -S -s " + d + "/a.key -m " + d + "/release.bin -x " + d + "/a.minisig -t 'file:release.bin'");
    run(m + " -S -s " + d + "/b.key -m " + d + "/release.bin -x " + d + "/b.minisig");
    // -l asks for the older format, where the file itself is signed and not its hash.
    run(m + " -S -l -s " + d + "/a.key -m " + d + "/release.bin -x " + d + "/legacy.minisig");
    pub_a = read_file(dir / "a.pub");
    pub_b = read_file(dir / "b.pub");
    sig_a = read_file(dir / "a.minisig");
    sig_b = read_file(dir / "b.minisig");
    sig_legacy = read_file(dir / "legacy.minisig");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST_F(update_minisign, ValidSignatureVerifiesInEveryConfiguredForm) {
  // The settings keep the key as the base64 of the whole key file.
  // Its length varies with the key id, which minisign prints without
  // leading zeros.
  const std::string setting = b64(pub_a);
  std::stringstream ss(pub_a);
  std::string comment, key_line;
  std::getline(ss, comment);
  std::getline(ss, key_line);
  auto data = bytes(release);
  // Three key forms times two signature forms: verify() must accept all six pairings. An empty
  // result means success, and *err is read only when the expectation fails.
  for (const auto& key : {setting, pub_a, key_line}) {
    for (const auto& sig : {sig_a, b64(sig_a)}) {
      auto err = verify(key, sig, data);
      EXPECT_FALSE(err) << *err;
    }
  }
  auto parsed = parse_signature(sig_a);
  ASSERT_TRUE(parsed.value) << parsed.error;
  EXPECT_TRUE(parsed.value->prehashed);
  EXPECT_EQ(parsed.value->trusted_comment, "file:release.bin");
  // The key id is the one minisign writes in the key's comment.
  auto key = parse_public_key(setting);
  ASSERT_TRUE(key.value) << key.error;
  EXPECT_NE(comment.find(vrn::minisign::key_id_hex(key.value->key_id)), std::string::npos) << comment;
}

TEST(update_minisign_key_id, PrintedAsMinisignPrintsIt) {
  // A little-endian number in upper-case hex, without leading zeros.
  struct Case {
    vrn::minisign::KeyId id;
    const char* text;
  };
  // The last byte is printed first. In the first id that byte is 0x04, so its leading zero goes
  // and 15 digits remain; 0x84 in the second keeps all 16.
  const Case cases[] = {
      {{0xFA, 0xB9, 0xD8, 0xB1, 0xED, 0xA0, 0x9E, 0x04}, "49EA0EDB1D8B9FA"},
      {{0xFA, 0xB9, 0xD8, 0xB1, 0xED, 0xA0, 0x9E, 0x84}, "849EA0EDB1D8B9FA"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(vrn::minisign::key_id_hex(c.id), c.text);
}

TEST_F(update_minisign, TamperedFileIsRefused) {
  // One flipped bit must be enough wherever it sits: the offsets are 0, 2013 and 4025 in a file of
  // 4026 bytes.
  for (std::size_t at : {std::size_t{0}, release.size() / 2, release.size() - 1}) {
    auto data = bytes(release);
    data[at] ^= 0x01;
    EXPECT_EQ(verify(b64(pub_a), sig_a, data), "a assinatura não confere com o arquivo baixado") << at;
  }
  auto shorter = bytes(release.substr(0, release.size() - 1));
  EXPECT_EQ(verify(b64(pub_a), sig_a, shorter), "a assinatura não confere com o arquivo baixado");
}

TEST_F(update_minisign, SignatureOfAnotherKeyIsRefused) {
  auto data = bytes(release);
  auto err = verify(b64(pub_a), sig_b, data);
  ASSERT_TRUE(err);
  // rfind with position 0 tests the beginning only; what follows the parenthesis is not compared,
  // since the keys are new in each run.
  EXPECT_EQ(err->rfind("a assinatura foi feita com outra chave (", 0), 0u) << *err;

  // The other key's signature carrying our key id still fails on the signature itself.
  auto a = parse_public_key(pub_a).value;
  auto b = parse_signature(sig_b).value;
  ASSERT_TRUE(a && b);
  b->key_id = a->key_id;
  EXPECT_EQ(verify(*a, *b, data), "a assinatura não confere com o arquivo baixado");
}

TEST_F(update_minisign, TamperedTrustedCommentIsRefused) {
  auto data = bytes(release);
  for (const auto& comment : {"trusted comment: file:other.bin", "trusted comment: file:release.bin ",
                              "trusted comment: "}) {
    EXPECT_EQ(verify(b64(pub_a), with_line(sig_a, 2, comment), data),
              "o comentário confiável da assinatura foi alterado")
        << comment;
  }
  // The untrusted comment is not covered: changing it changes nothing.
  EXPECT_FALSE(verify(b64(pub_a), with_line(sig_a, 0, "untrusted comment: qualquer coisa"), data));
}

TEST_F(update_minisign, LegacySignatureVerifiesAndIsCheckedAsSuch) {
  auto data = bytes(release);
  auto parsed = parse_signature(sig_legacy);
  ASSERT_TRUE(parsed.value) << parsed.error;
  EXPECT_FALSE(parsed.value->prehashed);
  EXPECT_FALSE(verify(b64(pub_a), sig_legacy, data));
  data.back() ^= 0x80;
  EXPECT_EQ(verify(b64(pub_a), sig_legacy, data), "a assinatura não confere com o arquivo baixado");

  // Relabelling one algorithm as the other must not pass.
  auto a = parse_public_key(pub_a).value;
  auto legacy = parse_signature(sig_legacy).value;
  auto hashed = parse_signature(sig_a).value;
  // The flag chooses whether the file or its hash is checked, so with the wrong one a genuine
  // signature cannot match. The file is taken afresh below, since data was altered above.
  legacy->prehashed = true;
  hashed->prehashed = false;
  EXPECT_TRUE(verify(*a, *legacy, bytes(release)));
  EXPECT_TRUE(verify(*a, *hashed, bytes(release)));
}

TEST_F(update_minisign, MalformedKeysAndSignaturesGiveTheirReason) {
  auto data = bytes(release);
  std::stringstream ss(sig_a);
  std::string l0, l1, l2, l3;
  std::getline(ss, l0);
  std::getline(ss, l1);
  std::getline(ss, l2);
  std::getline(ss, l3);
  // A signature line re-encoded with an unknown algorithm tag.
  std::string raw(74, '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), l1.data(), l1.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Changes the tag's second letter only, so length and encoding stay valid and the algorithm
  // check is what refuses it.
  raw[1] = 'X';
  const std::string unknown_alg = b64(raw);

  struct Case {
    std::string key, sig, error;
  };
  // Each entry is built to reach the check it names. "Xx" plus 40 letters gives the 42 bytes of a
  // real key, so only the algorithm is wrong, whereas "Ed123" is 5 bytes long. Cutting 4 base64
  // characters off the signature line removes exactly 3 bytes: it still decodes, but to 71 bytes,
  // not 74.
  const std::vector<Case> cases = {
      {"", sig_a, "chave pública de atualização inválida: não é uma chave minisign"},
      {"not base64 at all!", sig_a, "chave pública de atualização inválida: não é uma chave minisign"},
      {b64("untrusted comment: x\n"), sig_a, "chave pública de atualização inválida: falta a linha da chave"},
      {"untrusted comment: x\nRWQ\n", sig_a, "chave pública de atualização inválida: a linha da chave não é base64"},
      {"untrusted comment: x\n" + b64("Ed123") + "\n", sig_a, "chave pública de atualização inválida: tamanho errado"},
      {"untrusted comment: x\n" + b64("Xx" + std::string(40, 'k')) + "\n", sig_a,
       "chave pública de atualização inválida: algoritmo desconhecido"},
      {pub_a, "", "assinatura inválida: não é uma assinatura minisign"},
      {pub_a, b64("hello"), "assinatura inválida: não é uma assinatura minisign"},
      {pub_a, l0 + "\n" + l1 + "\n", "assinatura inválida: faltam linhas"},
      {pub_a, l0 + "\n" + l1.substr(4) + "\n" + l2 + "\n" + l3 + "\n",
       "assinatura inválida: a linha da assinatura está corrompida"},
      {pub_a, l0 + "\n" + unknown_alg + "\n" + l2 + "\n" + l3 + "\n", "assinatura inválida: algoritmo desconhecido"},
      {pub_a, l0 + "\n" + l1 + "\ncomment: x\n" + l3 + "\n", "assinatura inválida: falta o comentário confiável"},
      {pub_a, l0 + "\n" + l1 + "\n" + l2 + "\n" + l3.substr(0, 20) + "\n",
       "assinatura inválida: a assinatura do comentário está corrompida"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.key, c.sig, data), c.error) << "key=" << c.key << " sig=" << c.sig;
  }
  // Windows line breaks in a pasted file are line breaks, not part of the comment.
  std::string crlf = l0 + "\r\n" + l1 + "\r\n" + l2 + "\r\n" + l3 + "\r\n";
  EXPECT_FALSE(verify(pub_a, crlf, data));
}

}  // namespace
