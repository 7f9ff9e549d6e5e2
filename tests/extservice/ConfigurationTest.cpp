// GetExConfiguration: the signed per-server configuration.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

// Checks the configuration entry that the service signs and the key it signs with. Fixture tests
// store server entries with Admin, start the service and fetch the answer through Configuration;
// Verifies then checks the signature over the exact Plaintext bytes, and ParseXml opens the same
// text to look at its values. The key tests do without the fixture and make their own folders,
// because they examine how signing-key.pem comes about, who may read it and whether it stays the
// same from one start to the next.
const std::string kUrl = "https://rms.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx";

// RSA PKCS#1 v1.5 over SHA-256 with the Base64 DER public key, as the plug-in checks.
bool Verifies(const std::string& data, const std::string& signatureB64, const std::string& keyB64) {
  const auto der = Unbase64(keyB64);
  const auto signature = Unbase64(signatureB64);
  // Text that is not Base64 counts as a failed check, just like a wrong signature.
  if (!der || !signature) return false;
  // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a separate
  // variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Filled in by EVP_DigestVerifyInit and owned by ctx, so it is never freed on its own.
  EVP_PKEY_CTX* keyCtx = nullptr;
  // The order matters: the padding can be set only after the init call has supplied keyCtx. Each
  // result is compared with 1 because OpenSSL can also report errors as negative numbers, which
  // would count as true.
  const bool ok = EVP_DigestVerifyInit(ctx, &keyCtx, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

class ConfigurationTest : public ServiceFixture {
 protected:
  // The URL has a default because most tests don't vary it; the refusal test passes an empty one.
  Answer Configuration(const std::string& server, const std::string& url = kUrl) {
    return Call("GetExConfiguration", {{"Server", server}, {"URL", url}});
  }
};

TEST_F(ConfigurationTest, UnconfiguredServersGetASignedStatusZeroEntry) {
  Start();
  const Answer a = Configuration("ADRMS");
  ASSERT_EQ(a.Result(), 1) << a.Attr("ErrorDes");
  // The whole list is compared, so an extra, missing or moved attribute fails the test.
  EXPECT_EQ(a.order, (std::vector<std::string>{"Method", "Plaintext", "SignatureData", "PublicKey", "ErrorCode",
                                               "Result", "ErrorDes"}));
  // No server entry was stored, so name and URL come from the request. The entry is signed even
  // though its status is 0.
  EXPECT_EQ(a.Attr("Plaintext"), "<RMSServer Name=\"ADRMS\" URL=\"" + kUrl + "\" Status=\"0\"/>");
  EXPECT_TRUE(Verifies(a.Attr("Plaintext"), a.Attr("SignatureData"), a.Attr("PublicKey")));
}

// The values go through the command line or standard input, the state file, the signed text and
// the XML parser, and must come out unchanged at the end.
TEST_F(ConfigurationTest, ConfiguredEntryIsCanonicalAndVerifies) {
  // Values with every character the canonical form escapes.
  const std::string password = "p&w<d>\"q'\t;x";
  Admin({"server",
         "--dynamic-revocation",
         "1",
         "--extended-rights",
         "1",
         "--log-status",
         "1",
         "--log-server",
         "db.example.com",
         "--log-database",
         "RmsLog",
         "--log-table",
         "Usage",
         "--log-user",
         "rms",
         "--log-password-stdin",
         "--printer-limit",
         "1",
         "--printer",
         "Office & \"Main\"",
         "--printer",
         "Line\r\nTwo\tTab"},
        password + "\n");
  Start();
  const Answer a = Configuration("RMS-1");
  ASSERT_EQ(a.Result(), 1) << a.Attr("ErrorDes");
  const std::string plaintext = a.Attr("Plaintext");
  EXPECT_TRUE(Verifies(plaintext, a.Attr("SignatureData"), a.Attr("PublicKey")));
  // One added blank must break the signature; this also shows that Verifies does not simply accept
  // whatever it gets.
  EXPECT_FALSE(Verifies(plaintext + " ", a.Attr("SignatureData"), a.Attr("PublicKey")));

  const auto element = ParseXml(plaintext);
  ASSERT_TRUE(element);
  // Parsed and written again as the plug-in's XML facility writes it: the
  // same bytes, so the stored entry verifies at the plug-in's next start.
  EXPECT_EQ(Canonical(*element), plaintext);
  // The second printer name contains a line break, so this holds only if the break is written in
  // escaped form.
  EXPECT_EQ(plaintext.find('\n'), std::string::npos);
  EXPECT_EQ(plaintext.rfind("<?xml", 0), std::string::npos);

  EXPECT_EQ(element->name, "RMSServer");
  // The entry was stored without a name, so it answers under the name that was asked for.
  EXPECT_EQ(*element->Attr("Name"), "RMS-1");
  EXPECT_EQ(*element->Attr("URL"), kUrl);
  EXPECT_EQ(*element->Attr("Status"), "1");
  const XmlNode* extension = element->Child("ExtensionSetting");
  ASSERT_TRUE(extension);
  EXPECT_EQ(*extension->Attr("DynamicRevocation"), "1");
  EXPECT_EQ(*extension->Attr("ExtendedRights"), "1");
  const XmlNode* log = element->Child("LogSetting");
  // Both halves are needed before children.front() below: the element must exist and must have a
  // child.
  ASSERT_TRUE(log && !log->children.empty());
  EXPECT_EQ(*log->Attr("Status"), "1");
  const XmlNode& database = log->children.front();
  EXPECT_EQ(*database.Attr("ServerName"), "db.example.com");
  EXPECT_EQ(*database.Attr("Database"), "RmsLog");
  EXPECT_EQ(*database.Attr("Table"), "Usage");
  EXPECT_EQ(*database.Attr("UserName"), "rms");
  // The newline that ended the standard input is not part of the password.
  EXPECT_EQ(*database.Attr("Password"), password);
  const XmlNode* printers = element->Child("PrinterLimit");
  ASSERT_TRUE(printers);
  EXPECT_EQ(*printers->Attr("Status"), "1");
  ASSERT_EQ(printers->children.size(), 2u);
  EXPECT_EQ(*printers->children[0].Attr("name"), "Office & \"Main\"");
  // XML parsers turn a raw tab or line break in an attribute into a blank, so the name survives
  // only when these are written as character references.
  EXPECT_EQ(*printers->children[1].Attr("name"), "Line\r\nTwo\tTab");
  const XmlNode* wrapper = element->Child("WrapperInfo");
  ASSERT_TRUE(wrapper);
  // The wrapper was never configured, yet its element is present with status 0.
  EXPECT_EQ(*wrapper->Attr("Status"), "0");
  // The signature travels beside the plaintext in SignatureData and must not appear inside the
  // signed element.
  EXPECT_FALSE(element->Child("SignatureInfo"));
}

TEST_F(ConfigurationTest, NamedEntriesWinOverTheDefaultEntry) {
  Admin({"server", "--extended-rights", "1"});
  Admin({"server", "--name", "Finance", "--dynamic-revocation", "1", "--url",
         "http://finance/qxrmsext/qxrmsextservice.asmx"});
  Start();
  // Asked for in capitals, the entry is still found, and the answer carries the name and URL as
  // stored, not as requested.
  const auto finance = ParseXml(Configuration("FINANCE").Attr("Plaintext"));
  ASSERT_TRUE(finance);
  EXPECT_EQ(*finance->Attr("Name"), "Finance");
  EXPECT_EQ(*finance->Attr("URL"), "http://finance/qxrmsext/qxrmsextservice.asmx");
  EXPECT_EQ(*finance->Child("ExtensionSetting")->Attr("DynamicRevocation"), "1");
  // Entries are not merged: the default entry grants extended rights, but the named one does not
  // inherit them.
  EXPECT_EQ(*finance->Child("ExtensionSetting")->Attr("ExtendedRights"), "0");

  const auto other = ParseXml(Configuration("Sales").Attr("Plaintext"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other->Attr("Name"), "Sales");
  EXPECT_EQ(*other->Attr("URL"), kUrl);
  EXPECT_EQ(*other->Child("ExtensionSetting")->Attr("ExtendedRights"), "1");

  // Without a name this removes the default entry. The service is running, and its next answer
  // must already show the change.
  Admin({"server", "--remove"});
  EXPECT_EQ(*ParseXml(Configuration("Sales").Attr("Plaintext"))->Attr("Status"), "0");
}

TEST_F(ConfigurationTest, ARequestWithoutAddressIsRefused) {
  Start();
  const Answer a = Configuration("RMS", "");
  EXPECT_EQ(a.Result(), 0);
  EXPECT_EQ(a.ErrorCode(), -1);
  // A refused request must not yield a signed text.
  EXPECT_FALSE(a.Has("Plaintext"));
}

TEST_F(ConfigurationTest, WrapperCarriesTheCoverPdf) {
  // The second line holds bytes above 0x7F, which would be damaged if the file were handled as
  // text on its way into the XML.
  const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
  const std::string path = dirs_.root + "/cover.pdf";
  std::ofstream(path, std::ios::binary) << pdf;
  Admin({"server", "--wrapper-status", "1", "--wrapper-file", path});
  Start();
  const auto element = ParseXml(Configuration("RMS").Attr("Plaintext"));
  ASSERT_TRUE(element);
  const XmlNode* wrapper = element->Child("WrapperInfo");
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(*wrapper->Attr("Status"), "1");
  // Unbase64 gives an optional, which is unequal to the string when decoding fails, so no separate
  // check is needed.
  EXPECT_EQ(Unbase64(*wrapper->Attr("WrapperFileData")), pdf);

  // The name ends in .pdf but the content is plain text, so the refusal has to come from looking
  // at the content.
  const std::string text = dirs_.root + "/not.pdf";
  std::ofstream(text) << "plain text";
  const ToolRun refused = RunTool({"server", "--state", dirs_.state, "--wrapper-file", text});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find(text + ": not a PDF file"), std::string::npos) << refused.err;
}

TEST(ConfigurationKeyTest, FirstStartMakesAPrivateKeyThatItKeeps) {
  const TestDirs dirs = MakeTestDirs("ConfigurationKeyTest_FirstStart", false);
  std::string published;
  {
    // The inner block ends this service before the key file is examined and before the second one
    // starts on the same folder.
    ServiceProcess service(dirs.state);
    ASSERT_TRUE(service.Started()) << service.Stderr();
    published = service.Call("GetExConfiguration", RequestText("GetExConfiguration", {{"Server", "S"}, {"URL", kUrl}}))
                    .Attr("PublicKey");
  }
  struct stat st {};
  ASSERT_EQ(stat((dirs.state + "/signing-key.pem").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The published key is the public half of the stored one, of 2048 bits or more.
  FILE* file = fopen((dirs.state + "/signing-key.pem").c_str(), "r");
  ASSERT_TRUE(file);
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  ASSERT_TRUE(key);
  EXPECT_GE(EVP_PKEY_get_bits(key), 2048);
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, and it has to be
  // released with OPENSSL_free.
  const int n = i2d_PUBKEY(key, &der);
  EXPECT_EQ(Base64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))), published);
  OPENSSL_free(der);
  EVP_PKEY_free(key);

  // A second start on the same folder must publish the same key; a new one would no longer match a
  // key that was already set as trusted.
  ServiceProcess again(dirs.state);
  ASSERT_TRUE(again.Started());
  EXPECT_EQ(again.Call("GetExConfiguration", RequestText("GetExConfiguration", {{"Server", "S"}, {"URL", kUrl}}))
                .Attr("PublicKey"),
            published);
}

TEST(ConfigurationKeyTest, PublicKeyCommandPrintsThePublishedKeyAndHowToTrustItBeforeTheFirstStart) {
  const TestDirs dirs = MakeTestDirs("ConfigurationKeyTest_PublicKey", false);
  // Runs before a service has used the folder, so the command has to create the key, and the
  // service started next must take that key instead of making another.
  const ToolRun run = RunTool({"public-key", "--state", dirs.state});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ServiceProcess service(dirs.state);
  ASSERT_TRUE(service.Started());
  const std::string key =
      service.Call("GetExConfiguration", RequestText("GetExConfiguration", {{"Server", "S"}, {"URL", kUrl}}))
          .Attr("PublicKey");
  // The output is two lines: the bare key, then the settings command that contains it.
  EXPECT_EQ(run.out, key + "\nqhost settings add TrustedServiceKeys " + key + "\n");
}

TEST(ConfigurationKeyTest, AKeyOthersMayReadIsRefused) {
  const TestDirs dirs = MakeTestDirs("ConfigurationKeyTest_Readable");
  // Mode 0644 lets group and others read. The assertion also requires that the folder already has
  // a key file.
  ASSERT_EQ(chmod((dirs.state + "/signing-key.pem").c_str(), 0644), 0);
  ServiceProcess service(dirs.state);
  EXPECT_FALSE(service.Started());
  EXPECT_EQ(service.Stop(), 1);
  EXPECT_NE(service.Stderr().find("0600"), std::string::npos) << service.Stderr();
}

}  // namespace
}  // namespace exttest
