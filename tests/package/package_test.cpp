// Firmware packages with the real minisign: keys made with `minisign -G`, packages signed with
// `minisign -S` in both forms it writes, and every way a package is refused, each with one line
// that names the file and the reason. Also packages written by plain tar, and the keys directory.
#include "package/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package/manifest.h"
#include "package/package_directory.h"
#include "package/package_limits.h"
#include "package/package_tar.h"
#include "tests/package/package_fixture.h"

namespace torv::package {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::SignForm;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes real package files, signs them with minisign and loads them back, expecting either a
// complete Package or a refusal with a given reason. The manifest takes its size and digest from
// the image passed in, so a test can make one thing wrong and leave the rest consistent. The
// fixture trusts one of its two keys; its helpers build the tar, sign it and then call LoadPackage
// with that key ring. Faults made before signing exercise the content checks, and edits made after
// signing exercise the signature checks. The later tests load whole directories of keys and
// packages.
Manifest SampleManifest(const std::vector<std::uint8_t>& image, std::uint16_t customerId) {
  Manifest manifest;
  manifest.name = "acme-speaker";
  manifest.version = "1.2.0";
  manifest.imageSize = image.size();
  manifest.imageSha256 = Sha256(image);
  manifest.product.normalFirmware = {0x1209, 0x0006};
  manifest.product.loader = {0x1209, 0x0003};
  manifest.product.updateModeA = {0x1209, 0x0004};
  manifest.product.updateModeB = {0x1209, 0x0005};
  manifest.product.chipId = 0x7A51;
  manifest.product.chipRevision = 0x02;
  manifest.product.customerId = customerId;
  return manifest;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory and its
// own key pairs, and files a test damages cannot affect another.
class PackageFiles : public ::testing::Test {
 protected:
  // Only release.pub is copied into the keys directory, so stranger is a working key that m_keys
  // does not hold. A fatal failure here makes GoogleTest skip the test body, so no test runs with
  // an incomplete key ring.
  void SetUp() override {
    ASSERT_TRUE(test::MakeKeyPair(m_dir.Path(), "release"));
    ASSERT_TRUE(test::MakeKeyPair(m_dir.Path(), "stranger"));
    fs::create_directory(m_dir / "keys");
    fs::copy_file(m_dir / "release.pub", m_dir / "keys" / "release.pub");
    std::string error;
    ASSERT_TRUE(LoadKeyDirectory((m_dir / "keys").string(), m_keys, error)) << error;
    ASSERT_EQ(m_keys.keys.size(), 1U);
    m_image = test::SampleImage();
  }

  // Writes a package from manifest text and image, signed by key (empty: unsigned).
  fs::path Write(std::string_view name, std::string_view manifestText, std::span<const std::uint8_t> image,
                 std::string_view key = "release", SignForm form = SignForm::kPrehashed) {
    // The tar must be complete before it is signed, because the signature covers the file's bytes.
    // With an empty key no .minisig is written, which is what makes the package unsigned.
    const fs::path path = m_dir / name;
    test::WriteBytes(path, WritePackageTar(manifestText, image));
    if (!key.empty()) {
      EXPECT_TRUE(test::Sign(path, m_dir / (std::string(key) + ".key"), form));
    }
    return path;
  }

  // Customer 0x00C5 is the one the sample image carries; another number here would have the
  // package refused for a mismatch.
  fs::path WriteGood(std::string_view name, SignForm form = SignForm::kPrehashed) {
    return Write(name, ManifestJson(SampleManifest(m_image, 0x00C5)), m_image, "release", form);
  }

  // LoadPackage's refusal line; empty when the package was taken.
  std::string Refusal(const fs::path& path, UnsignedPackages unsignedPackages = UnsignedPackages::kRefuse) {
    Package package;
    std::string refusal;
    // An empty result means the package was taken, so a test can compare with "" to require
    // acceptance. For a refusal, the one-line form and the leading path are checked here, and
    // callers only need to look for the reason.
    if (LoadPackage(path.string(), m_keys, unsignedPackages, package, refusal)) return {};
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << "one line: " << refusal;
    EXPECT_THAT(refusal, StartsWith(path.string() + ": "));
    return refusal;
  }

  // Declared first and so destroyed last; its destructor deletes the keys, packages and signatures
  // made during the test.
  ScratchDir m_dir;
  KeyRing m_keys;
  std::vector<std::uint8_t> m_image;
};

TEST_F(PackageFiles, SignedInBothFormsIsTakenWithEverythingTheStationNeeds) {
  for (const SignForm form : {SignForm::kPrehashed, SignForm::kLegacy}) {
    const fs::path path =
        WriteGood(form == SignForm::kLegacy ? "legacy.torv.tar" : "prehashed.torv.tar", form);
    Package package;
    std::string refusal;
    ASSERT_TRUE(LoadPackage(path.string(), m_keys, UnsignedPackages::kRefuse, package, refusal)) << refusal;
    EXPECT_TRUE(package.isSigned);
    // SetUp asserted that the ring holds exactly one key, so front() is the release key that
    // signed the file.
    EXPECT_EQ(package.keyId, KeyIdText(m_keys.keys.front().id));
    // Sign passes no -t option when its comment is empty, so this is the default text minisign
    // writes.
    EXPECT_THAT(package.trustedComment, HasSubstr("timestamp:"));
    EXPECT_EQ(package.image, m_image);
    // This digest covers the whole tar file, unlike manifest.imageSha256, which covers the image
    // alone.
    EXPECT_EQ(package.fileSha256, Sha256(test::ReadBytes(path)));
    EXPECT_EQ(package.manifest.name, "acme-speaker");
    EXPECT_EQ(package.manifest.product.customerId, 0x00C5);
    EXPECT_EQ(package.path, path.string());
  }
  // The key ID is the one minisign printed into the public key's comment.
  EXPECT_THAT(test::ReadText(m_dir / "release.pub"), HasSubstr(KeyIdText(m_keys.keys.front().id)));
}

TEST_F(PackageFiles, EachFaultIsRefusedWithItsReason) {
  const std::string good = ManifestJson(SampleManifest(m_image, 0x00C5));
  // Never written under this name: it supplies the size for the last offset below, and later the
  // bytes for a package signed with an unusual comment. WriteGood packs the same manifest and
  // image, so the offsets fit its files.
  const std::vector<std::uint8_t> goodTar = WritePackageTar(good, m_image);

  // Unsigned, and signed by a key the station does not trust.
  EXPECT_THAT(Refusal(Write("unsigned.torv.tar", good, m_image, "")), HasSubstr("not signed (no "));
  // The signature itself is good and the key is well formed; the package is refused because that
  // key is not in m_keys.
  EXPECT_THAT(Refusal(Write("stranger.torv.tar", good, m_image, "stranger")),
              HasSubstr("which is not among the trusted keys"));

  // A changed byte anywhere: in a tar header, the manifest, the image, the end blocks.
  for (const std::size_t at : {std::size_t{100}, TAR_BLOCK + 20, 3 * TAR_BLOCK + 5000, goodTar.size() - 1}) {
    const fs::path path = WriteGood("changed-" + std::to_string(at) + ".torv.tar");
    std::vector<std::uint8_t> bytes = test::ReadBytes(path);
    // One flipped bit is enough. The .minisig from WriteGood stays as it was, so it no longer fits
    // the file.
    bytes[at] ^= 0x01;
    test::WriteBytes(path, bytes);
    EXPECT_THAT(Refusal(path), HasSubstr("the signature does not match the file")) << "byte " << at;
  }
  // Cut short, and grown past the bound.
  {
    const fs::path path = WriteGood("cut.torv.tar");
    std::vector<std::uint8_t> bytes = test::ReadBytes(path);
    // Drops the last block of the archive's end. The refusal still names the signature rather than
    // the archive's shape, so the content is not what decides here.
    bytes.resize(bytes.size() - TAR_BLOCK);
    test::WriteBytes(path, bytes);
    EXPECT_THAT(Refusal(path), HasSubstr("the signature does not match the file"));
    // One byte over the limit: 65536 + 1 = 65537, the added bytes being zero. The old signature
    // does not fit this file either, so getting the size as the reason shows that the bound is
    // checked before the signature.
    bytes.resize(MAX_PACKAGE_SIZE + 1);
    test::WriteBytes(path, bytes);
    EXPECT_THAT(Refusal(path), HasSubstr("is 65537 bytes; at most 65536"));
  }
  // The trusted comment changed after signing.
  {
    const fs::path path = WriteGood("comment.torv.tar");
    std::string signature = test::ReadText(path.string() + ".minisig");
    // The untrusted comment may change (nothing covers it); the trusted one may not.
    signature.insert(signature.find("untrusted comment: ") + 19, "edited ");
    test::WriteText(path.string() + ".minisig", signature);
    EXPECT_EQ(Refusal(path), "");
    // The newline in the search text matters: without it the search would stop inside "untrusted
    // comment: ", which comes first. It makes the text 18 characters long, so + 18 lands on the
    // first character of the comment itself.
    const std::size_t at = signature.find("\ntrusted comment: ") + 18;
    signature.insert(at, "x");
    test::WriteText(path.string() + ".minisig", signature);
    EXPECT_THAT(Refusal(path), HasSubstr("trusted comment does not match its global signature"));
  }
  // Signed properly, but the manifest does not match its image.
  const auto replaced = [&](std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Size and digest are right for m_image, so the customer number is the only disagreement.
  EXPECT_THAT(Refusal(Write("customer.torv.tar", ManifestJson(SampleManifest(m_image, 0x00AB)), m_image)),
              HasSubstr("the manifest names customer 0x00AB, the image carries 0x00C5"));
  // The length stays 32768, so the size still agrees and only the digest in the manifest is wrong.
  std::vector<std::uint8_t> otherImage = m_image;
  otherImage[9000] ^= 0xFF;
  EXPECT_THAT(Refusal(Write("digest.torv.tar", good, otherImage)), HasSubstr("the SHA-256 of image.bin is"));
  EXPECT_THAT(Refusal(Write("size.torv.tar", replaced(good, "\"size\": 32768", "\"size\": 32767"), m_image)),
              HasSubstr("the manifest gives the image as 32767 bytes, image.bin is 32768"));
  // The manifest is made from the shortened image, so its size and digest agree with image.bin.
  // What refuses it is the fixed image size: 32768 - 1 = 32767.
  std::vector<std::uint8_t> shortImage(m_image.begin(), m_image.end() - 1);
  Manifest shortManifest = SampleManifest(shortImage, 0x00C5);
  EXPECT_THAT(Refusal(Write("short.torv.tar", ManifestJson(shortManifest), shortImage)),
              HasSubstr("image.bin is 32767 bytes; a firmware image is 32768"));
  // Names and texts that are not clean UTF-8.
  EXPECT_THAT(
      Refusal(Write("utf8.torv.tar", replaced(good, "acme-speaker", "acme-\xC3\x28speaker"), m_image)),
      HasSubstr("the manifest is not valid UTF-8"));
  EXPECT_THAT(Refusal(Write("control.torv.tar", replaced(good, "1.2.0", "1.2\\u00070"), m_image)),
              HasSubstr("the version has a control character (U+0007)"));
  {
    // minisign signs the comment with the 0x01 byte in it, so both signatures hold and the refusal
    // comes from checking the comment's text.
    const fs::path path = m_dir / "comment-utf8.torv.tar";
    test::WriteBytes(path, goodTar);
    ASSERT_TRUE(test::Sign(path, m_dir / "release.key", SignForm::kPrehashed, "release \x01 bell"));
    EXPECT_THAT(Refusal(path), HasSubstr("the signature's trusted comment has a control character"));
  }
}

TEST_F(PackageFiles, TheManifestIsReadStrictly) {
  const std::string good = ManifestJson(SampleManifest(m_image, 0x00C5));
  // Starts from good each time, so every row below carries a single change.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Some rows are wrong in form, others in meaning. 31313 is 0x7A51 in decimal, the right value
  // but a number where a string is required. Changing 1209:0006 to 1209:0004 is well formed, yet
  // it gives the normal firmware the identity of updateModeA. The 65-byte name is one over the
  // limit of 64, and the last row cuts off the closing characters.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {replaced("  \"chipRevision\": \"0x02\",\n", ""), "has no field product.chipRevision"},
      {replaced("\"memory\": \"MTP\"", "\"memory\": \"MTP\", \"memory\": \"I2C\""),
       "has the field product.memory twice"},
      {replaced("\"format\": 1,", "\"format\": 1, \"onlySerials\": \"A*\","), "unknown field onlySerials"},
      {replaced("\"format\": 1", "\"format\": 2"), "of format 2; this program reads format 1"},
      {replaced("\"1209:0006\"", "\"1209:6\""), "product.usb.normalFirmware '1209:6' is not a USB identity"},
      {replaced("\"0x7A51\"", "31313"), "product.chipId is not a string"},
      {replaced("\"0x7A51\"", "\"0x17A51\""), "product.chipId '0x17A51' is not 0x and 1 to 4"},
      {replaced("\"1209:0006\"", "\"1209:0004\""), "a unit could not be told from one in update mode"},
      {replaced("\"1209:0003\"", "\"0000:0003\""), "zero vendor or product ID"},
      {replaced("\"acme-speaker\"", "\"\""), "the name is empty"},
      {replaced("\"acme-speaker\"", "\"" + std::string(65, 'n') + "\""), "the name is 65 bytes; at most 64"},
      {replaced("\"MTP\"", "[\"MTP\"]"), "holds a list"},
      {good.substr(0, good.size() - 3), "not valid JSON"},
  };
  for (const auto& c : cases) {
    Manifest manifest;
    std::string error;
    EXPECT_FALSE(ParseManifest(c.text, manifest, error)) << c.reason;
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
  Manifest manifest;
  std::string error;
  ASSERT_TRUE(ParseManifest(good, manifest, error)) << error;
  // The comparison is on the whole text, so a field that is written but lost or altered in parsing
  // would show up here.
  EXPECT_EQ(ManifestJson(manifest), good);  // what is read is what was written
}

TEST_F(PackageFiles, UnsignedPackagesOnlyByTheSettingAndNeverABadSignature) {
  const std::string good = ManifestJson(SampleManifest(m_image, 0x00C5));
  const fs::path unsignedPath = Write("unsigned.torv.tar", good, m_image, "");
  EXPECT_THAT(Refusal(unsignedPath), HasSubstr("not signed"));
  Package package;
  std::string refusal;
  // The same file that was just refused; only the setting differs. With no signature there is no
  // key to name, so keyId stays empty.
  ASSERT_TRUE(LoadPackage(unsignedPath.string(), m_keys, UnsignedPackages::kTrust, package, refusal))
      << refusal;
  EXPECT_FALSE(package.isSigned);
  EXPECT_TRUE(package.keyId.empty());
  // The setting forgives a missing signature only.
  EXPECT_THAT(Refusal(Write("stranger.torv.tar", good, m_image, "stranger"), UnsignedPackages::kTrust),
              HasSubstr("not among the trusted keys"));
  // A package with a .minisig beside it is verified even under kTrust. Otherwise the setting would
  // let a changed file through although its signature shows the change.
  const fs::path tampered = WriteGood("tampered.torv.tar");
  std::vector<std::uint8_t> bytes = test::ReadBytes(tampered);
  bytes[4 * TAR_BLOCK] ^= 0x80;
  test::WriteBytes(tampered, bytes);
  EXPECT_THAT(Refusal(tampered, UnsignedPackages::kTrust), HasSubstr("the signature does not match"));
}

TEST_F(PackageFiles, PlainTarWritesPackagesTooAndOtherArchivesAreRefused) {
  fs::create_directory(m_dir / "content");
  test::WriteText(m_dir / "content" / "manifest.json", ManifestJson(SampleManifest(m_image, 0x00C5)));
  test::WriteBytes(m_dir / "content" / "image.bin", m_image);
  // The -C option makes tar store bare member names such as image.bin instead of paths. Each
  // archive is signed with the trusted key, so any refusal comes from reading the archive and not
  // from the signature.
  const auto tar = [&](const std::string& name, std::vector<std::string> options,
                       std::vector<std::string> members) {
    std::vector<std::string> argv = {"/bin/tar"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-cf", (m_dir / name).string(), "-C", (m_dir / "content").string()});
    argv.insert(argv.end(), members.begin(), members.end());
    const test::RunResult run = test::Run(argv, m_dir.Path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(test::Sign(m_dir / name, m_dir / "release.key"));
    return m_dir / name;
  };
  // Together with the next line, which packs image.bin first, this shows that the order of the two
  // members does not matter.
  EXPECT_EQ(Refusal(tar("ustar.torv.tar", {"--format=ustar"}, {"manifest.json", "image.bin"})), "");
  EXPECT_EQ(Refusal(tar("gnu.torv.tar", {"--format=gnu"}, {"image.bin", "manifest.json"})), "");
  // The pax format puts extended header records, type 'x', into the archive as entries of their
  // own, and the reader takes plain files only.
  EXPECT_THAT(Refusal(tar("pax.torv.tar", {"--format=pax"}, {"manifest.json", "image.bin"})),
              HasSubstr("that is not a plain file (type 'x')"));
  // Lying in the content directory does no harm; the file enters an archive only when it is listed
  // among the members.
  test::WriteText(m_dir / "content" / "notes.txt", "extra");
  EXPECT_THAT(Refusal(tar("extra.torv.tar", {"--format=ustar"}, {"manifest.json", "notes.txt", "image.bin"})),
              HasSubstr("holds a member 'notes.txt'; a package holds manifest.json and image.bin only"));
  EXPECT_THAT(Refusal(tar("half.torv.tar", {"--format=ustar"}, {"manifest.json"})),
              HasSubstr("the archive ends without image.bin"));
  // What torv-package writes, plain tar reads.
  const fs::path ours = WriteGood("ours.torv.tar");
  // The verbose listing includes sizes, so finding 32768 shows that tar reads the image's header
  // with its full length.
  const test::RunResult listed = test::Run({"/bin/tar", "-tvf", ours.string()}, m_dir.Path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("manifest.json"));
  EXPECT_THAT(listed.out, HasSubstr("32768"));
}

TEST_F(PackageFiles, KeysDirectory) {
  // Added to the release.pub that SetUp left there. One bad file does not fail the directory:
  // loading succeeds, the good key is kept and each .pub left out gets a refusal line. README
  // appears in neither list, hence one key and two refusals.
  test::WriteText(m_dir / "keys" / "broken.pub", "untrusted comment: nothing\nnot base64!\n");
  test::WriteText(m_dir / "keys" / "README", "not a key, left alone\n");
  // The key is valid, so only its mode can be the reason for leaving it out. The mode is set with
  // chmod because the umask could strip the write bits from a newly created file.
  fs::copy_file(m_dir / "stranger.pub", m_dir / "keys" / "writable.pub");
  ::chmod((m_dir / "keys" / "writable.pub").c_str(), 0666);
  KeyRing ring;
  std::string error;
  ASSERT_TRUE(LoadKeyDirectory((m_dir / "keys").string(), ring, error)) << error;
  EXPECT_EQ(ring.keys.size(), 1U);
  ASSERT_EQ(ring.refusals.size(), 2U);
  EXPECT_THAT(ring.refusals[0],
              HasSubstr("broken.pub: left out: it has a key line that is not a minisign public key"));
  EXPECT_THAT(ring.refusals[1], HasSubstr("writable.pub: left out: the key file is writable by anyone"));
  ::chmod((m_dir / "keys").c_str(), 0777);
  // Write access to the directory itself fails the whole load, not single files, since anyone
  // could then add a key. A missing directory fails as well.
  EXPECT_FALSE(LoadKeyDirectory((m_dir / "keys").string(), ring, error));
  EXPECT_THAT(error, HasSubstr("writable by anyone"));
  EXPECT_FALSE(LoadKeyDirectory((m_dir / "no-such").string(), ring, error));
}

TEST(PackageKeys, KeyIdsAsMinisignPrintsThem) {
  // A key `minisign -G` made whose ID begins with a zero digit, which minisign leaves out.
  PublicKey key;
  std::string error;
  ASSERT_TRUE(
      ParsePublicKey("untrusted comment: minisign public key B1F65E1DF5374DF\n"
                     "RWTfdFPf4WUfC8XpYmMCV5mekvD8blktn0vthCvRZfvRNdDwBUIt4Cft\n",
                     key, error))
      << error;
  // A 64-bit ID takes 16 hexadecimal digits; this text has 15 because the leading zero is dropped.
  // Padding it would make KeyIdText differ from what minisign shows.
  EXPECT_EQ(KeyIdText(key.id), "B1F65E1DF5374DF");
  // The same key text one character shorter. The comment line also differs, but the reason names
  // the base64 text.
  EXPECT_FALSE(ParsePublicKey(
      "untrusted comment: x\nRWTfdFPf4WUfC8XpYmMCV5mekvD8blktn0vthCvRZfvRNdDwBUIt4Cf\n", key, error));
  EXPECT_THAT(error, HasSubstr("not a minisign public key in base64"));
}

TEST_F(PackageFiles, DirectoryOfPackages) {
  fs::create_directory(m_dir / "packages");
  // Each file is signed with the trusted key, so a refusal below is due to the directory's own
  // rules.
  const auto put = [&](const std::string& name, const Manifest& manifest,
                       const std::vector<std::uint8_t>& image) {
    const fs::path path = m_dir / "packages" / name;
    test::WriteBytes(path, WritePackageTar(ManifestJson(manifest), image));
    EXPECT_TRUE(test::Sign(path, m_dir / "release.key"));
  };
  put("a.torv.tar", SampleManifest(m_image, 0x00C5), m_image);
  // A different chip revision does not excuse the shared name. Both packages are left out, instead
  // of the first one being kept.
  Manifest twin = SampleManifest(m_image, 0x00C5);
  twin.product.chipRevision = 3;
  put("b.torv.tar", twin, m_image);  // the same name as a.torv.tar
  Manifest other = SampleManifest(m_image, 0x00C5);
  other.name = "bolt";
  other.product.chipRevision = 4;
  put("c.torv.tar", other, m_image);
  // Neither loaded nor listed as a refusal, so a copy still being written stays silent. The
  // signature without its package on the next line is reported.
  test::WriteText(m_dir / "packages" / ".c.torv.tar.partial", "a copy in progress");
  test::WriteText(m_dir / "packages" / "gone.torv.tar.minisig", "left behind");
  PackageDirectory directory;
  std::string error;
  ASSERT_TRUE(LoadPackageDirectory((m_dir / "packages").string(), m_keys, UnsignedPackages::kRefuse,
                                   directory, error));
  ASSERT_EQ(directory.packages.size(), 1U);
  EXPECT_EQ(directory.packages[0]->manifest.name, "bolt");
  ASSERT_EQ(directory.refusals.size(), 3U);
  // The stray signature is reported ahead of the name clashes, although its name sorts after
  // theirs.
  EXPECT_THAT(directory.refusals[0], HasSubstr("gone.torv.tar.minisig: a signature without its package"));
  EXPECT_THAT(directory.refusals[1],
              HasSubstr("a.torv.tar: another package in the directory has the name acme-speaker"));
  EXPECT_THAT(directory.refusals[2], HasSubstr("b.torv.tar: another package"));
  // Revision 4 is the one given to bolt in c.torv.tar, the only package left. The last check
  // compares pointers, so the choice must refer to the directory's own entry and not to a copy.
  const PackageChoice chosen = ChooseFor(directory, {{0x1209, 0x0006}, 0x7A51, 4});
  ASSERT_EQ(chosen.choice.outcome, ChoiceOutcome::kChosen);
  EXPECT_EQ(chosen.package, directory.packages[0]);
}

}  // namespace
}  // namespace torv::package
