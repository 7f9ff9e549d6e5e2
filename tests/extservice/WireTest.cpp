// The HTTP wire form and the envelope as the plug-in's transport speaks them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

class WireTest : public ServiceFixture {
 protected:
  std::string MethodPath(const std::string& method) { return std::string(kServicePath) + "/" + method; }
};

TEST_F(WireTest, AnswersAreTheEnvelopeInsideAStringDocument) {
  Start();
  const Answer a = Call("GetRevocationIntervalTime");
  ASSERT_EQ(a.status, 200);
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><string xmlns=\"http://tempuri.org/\">";
  EXPECT_EQ(a.body.rfind(head, 0), 0u) << a.body;
  // The closing tag is 9 characters long.
  EXPECT_EQ(a.body.substr(a.body.size() - 9), "</string>");
  EXPECT_EQ(a.body, head + a.enveloped + "</string>") << "Base64 needs no escaping";
  ASSERT_TRUE(a.text);
  EXPECT_EQ(a.text->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt", 0), 0u) << *a.text;

  // The answer is padded as the requests are: 1 to 16 zero bytes.
  const auto cipher = CipherBytes(a.enveloped);
  ASSERT_TRUE(cipher);
  const size_t n = a.text->size();
  // Rounds up to the next multiple of 16, and adds a whole block when the length already is one:
  // 100 characters give 112 bytes, and 96 also give 112.
  EXPECT_EQ(cipher->size(), n - n % 16 + 16);
}

TEST_F(WireTest, RequestsOfWholeBlocksAndExtraFormFieldsAreTaken) {
  Start();
  // Blanks inside the root tag bring the text to a multiple of 16, so the
  // envelope carries a whole block of zero padding.
  std::string text = RequestText("GetRevocationIntervalTime");
  // Adds 1 to 16 blanks: a text of 100 characters gets 12 and grows to 112, while one already at a
  // multiple of 16 gets 16 more.
  text.insert(text.find("<WBSRVC_Request") - 1, std::string(16 - text.size() % 16, ' '));
  ASSERT_EQ(text.size() % 16, 0u);
  const Answer a = service_->Call("GetRevocationIntervalTime", text);
  EXPECT_EQ(a.Result(), 1);

  // The request field stands between two others, so it has to be found by name and not by
  // position.
  const Answer b =
      service_->Post(MethodPath("GetRevocationIntervalTime"),
                     "other=1&request=" + FormEncode(Seal(RequestText("GetRevocationIntervalTime"))) + "&more=%41");
  EXPECT_EQ(b.status, 200);
  EXPECT_TRUE(b.wrapped);
}

TEST_F(WireTest, WrongAddressesAndBadEnvelopesAreRefusedOverHttp) {
  Start();
  const std::string good = "request=" + FormEncode(Seal(RequestText("GetLogInfoCount")));
  auto field = [](const std::string& enveloped) { return "request=" + FormEncode(enveloped); };
  const std::string method = MethodPath("GetLogInfoCount");
  // After the two wrong paths, the cases go inward through the layers: form fields, percent
  // escapes, Base64, zlib, then cipher blocks. Each body is sound up to the layer it tests; the
  // last one unpacks to 15 bytes, one short of a block.
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"unknown method", MethodPath("GetEverything"), good, 404},
      {"other service path", "/qxrmsext/other.asmx/GetLogInfoCount", good, 404},
      {"no request field", method, "answer=1", 400},
      {"request field twice", method, good + "&" + good, 400},
      {"bad percent escape", method, "request=%G1", 400},
      {"not Base64", method, field("not base64!"), 400},
      {"Base64 but not zlib", method, field(Base64("plain bytes")), 400},
      {"truncated zlib", method, field(Base64(Compress(std::string(32, 'a')).substr(0, 6))), 400},
      {"cipher text of part blocks", method, field(Base64(Compress(std::string(15, 'a')))), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_->Post(c.path, c.body).status, c.status);
  }
  // The same body that was refused at the wrong paths is accepted here, so those refusals came
  // from the address alone.
  EXPECT_EQ(service_->Post(method, good).status, 200) << "the service goes on";
}

TEST_F(WireTest, GetIsNotAnAnswer) {
  Start();
  httplib::Client client("127.0.0.1", service_->Port());
  auto res = client.Get((MethodPath("GetLogInfoCount")).c_str());
  ASSERT_TRUE(res);
  // Pins only that GET gets no success; the exact status is left open.
  EXPECT_NE(res->status, 200);
}

TEST_F(WireTest, TheRequestKeyIsASetting) {
  // Ends in a blank on purpose: the service may drop the newline that ends the file but has to
  // keep the blank, or only 23 bytes would remain.
  const std::string key = "0123456789abcdefGHIJKLM ";
  ASSERT_EQ(key.size(), 24u);
  const std::string keyFile = dirs_.root + "/request.key";
  std::ofstream(keyFile) << key << "\n";
  Start({"--request-key-file", keyFile});
  const Answer mine = service_->Call("GetRevocationIntervalTime", RequestText("GetRevocationIntervalTime"), key);
  EXPECT_EQ(mine.Result(), 1);
  // Without a key argument the helper seals the request with its default key, which the setting
  // has replaced.
  const Answer shipped = service_->Call("GetRevocationIntervalTime", RequestText("GetRevocationIntervalTime"));
  EXPECT_NE(shipped.Result(), 1) << "the shipped key no longer opens";

  // Opening the file again empties it, leaving these 9 bytes. The second process has to refuse to
  // start, exit with 1 and name the file.
  std::ofstream(keyFile) << "too short";
  ServiceProcess refused(dirs_.state, {"--request-key-file", keyFile});
  EXPECT_FALSE(refused.Started());
  EXPECT_EQ(refused.Stop(), 1);
  EXPECT_NE(refused.Stderr().find(keyFile + ": a request key file holds exactly 24 bytes"), std::string::npos)
      << refused.Stderr();
}

}  // namespace
}  // namespace exttest
