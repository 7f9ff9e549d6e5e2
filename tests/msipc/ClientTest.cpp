// The RMS client stand-in's licences, keys, cipher and service, through its
// exported functions.
#include <expat.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "Core.h"
#include "MsipcFixture.h"
#include "win32/diagnostics.h"

namespace {

using namespace msipctest;

// --- A minimal reader of the XrML text, for checking its element paths.

struct Node {
  std::string name, text;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Node>> kids;
  const Node* Kid(const std::string& n) const {
    for (const auto& k : kids)
      if (k->name == n) return k.get();
    return nullptr;
  }
  std::string Attr(const std::string& n) const {
    for (const auto& [k, v] : attrs)
      if (k == n) return v;
    return "";
  }
  const Node* Path(std::initializer_list<const char*> path) const {
    const Node* at = this;
    for (const char* p : path)
      if (!(at = at->Kid(p))) return nullptr;
    return at;
  }
};

std::unique_ptr<Node> ParseTree(const std::string& xml) {
  struct St {
    std::unique_ptr<Node> root;
    std::vector<Node*> stack;
  } st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<St*>(d);
        auto node = std::make_unique<Node>();
        node->name = name;
        for (int i = 0; attrs[i]; i += 2) node->attrs.emplace_back(attrs[i], attrs[i + 1]);
        Node* raw = node.get();
        if (s->stack.empty()) s->root = std::move(node);
        else s->stack.back()->kids.push_back(std::move(node));
        s->stack.push_back(raw);
      },
      [](void* d, const XML_Char*) { static_cast<St*>(d)->stack.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int n) {
    auto* st2 = static_cast<St*>(d);
    if (!st2->stack.empty()) st2->stack.back()->text.append(s, static_cast<size_t>(n));
  });
  const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok ? std::move(st.root) : nullptr;
}

// ---------------------------------------------------------------------------

TEST_F(MsipcTest, ListsIssuersAndTheirTemplatesByLanguage) {
  IPC_TEMPLATE_ISSUER_LIST* issuers = Issuers();
  ASSERT_EQ(issuers->count, 2u);
  EXPECT_EQ(std::u16string(issuers->entries[0].displayName), u"Example Corporation");
  EXPECT_EQ(std::u16string(issuers->entries[0].connectionInfo.intranetUrl), u"https://rms.example.com/licensing/publish");
  EXPECT_EQ(std::u16string(issuers->entries[0].connectionInfo.extranetUrl),
            u"https://rms-ext.example.com/licensing/publish");
  EXPECT_EQ(std::u16string(issuers->entries[1].connectionInfo.extranetUrl), u"");

  IPC_PROMPT_CONTEXT p = Prompt();
  IPC_TEMPLATE_LIST* german = nullptr;
  ASSERT_EQ(g_api.IpcGetTemplateList(&issuers->entries[0].connectionInfo, IPC_TEMPLATE_LIST_FLAG_DOWNLOAD, 1031, &p,
                                     &german),
            S_OK);
  Keep(german);
  ASSERT_EQ(german->count, 3u);
  bool sawGerman = false;
  for (DWORD i = 0; i < german->count; ++i) {
    EXPECT_EQ(german->entries[i].fromTemplate, TRUE);
    EXPECT_EQ(std::u16string(german->entries[i].issuerDisplayName), u"Example Corporation");
    EXPECT_EQ(german->entries[i].templateId[0], u'{');
    if (german->entries[i].lcid == 1031) {
      sawGerman = true;
      EXPECT_EQ(std::u16string(german->entries[i].name), u"Example Corporation - Vertraulich");
    } else {
      EXPECT_EQ(german->entries[i].lcid, 1033u);  // no German entry: the first one
    }
  }
  EXPECT_TRUE(sawGerman);

  IPC_TEMPLATE_LIST* partners = nullptr;
  ASSERT_EQ(g_api.IpcGetTemplateList(&issuers->entries[1].connectionInfo, 0, 0, &p, &partners), S_OK);
  Keep(partners);
  ASSERT_EQ(partners->count, 1u);
  EXPECT_EQ(std::u16string(partners->entries[0].name), u"Example Partners - Project Team");

  IPC_CONNECTION_INFO unknown{u"https://nowhere.example.org/licensing", nullptr};
  IPC_TEMPLATE_LIST* none = nullptr;
  EXPECT_EQ(g_api.IpcGetTemplateList(&unknown, IPC_TEMPLATE_LIST_FLAG_DOWNLOAD, 0, &p, &none), IPC_E_SERVER_UNREACHABLE);
  IPC_TEMPLATE_ISSUER_LIST* noIssuer = nullptr;
  EXPECT_EQ(g_api.IpcGetTemplateIssuerList(&unknown, 0, &p, &noIssuer), IPC_E_SERVER_UNREACHABLE);
  EXPECT_EQ(noIssuer, nullptr);
}

TEST_F(MsipcTest, RefusesPromptContextsOfAnotherSize) {
  IPC_PROMPT_CONTEXT p = Prompt();
  p.size = 32;
  IPC_TEMPLATE_ISSUER_LIST* list = nullptr;
  EXPECT_EQ(g_api.IpcGetTemplateIssuerList(nullptr, 0, &p, &list), E_INVALIDARG);
}

// Sets every property a policy commits and reads it back, from the handle and
// from the signed bytes with the author's key.
TEST_F(MsipcTest, PropertiesRoundTripThroughHandleAndSignedBytes) {
  IPC_LICENSE_HANDLE h = Scratch();
  IPC_TERM term{{0x12345678u, 0x01DB0000u}, 7ull * 24 * 3600 * 10000000};
  const DWORD interval = 3;
  IPC_USER owner{IPC_USER_TYPE_EMAIL, kAuthor};
  IPC_NAME_VALUE_LIST nv{1, {{u"QXRMSExtension", 1033, u"eJwLAQ=="}}};
  IPC_CONNECTION_INFO ci{u"https://rms.example.com/licensing/publish", u"https://x.example.com/p"};
  IPC_TEMPLATE_INFO en{u"", 1033, u"Secret; plans", u"Board only: see list", u"Example Corporation", FALSE};
  IPC_TEMPLATE_INFO de{u"", 1031, u"Geheim", u"Nur Vorstand", u"Example Corporation", FALSE};
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_VALIDITY, FALSE, &term), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_INTERVAL, FALSE, &interval), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_OWNER, FALSE, &owner), S_OK);
  Grant(h, {{{IPC_USER_TYPE_EMAIL, u"reader@example.com"}, {u"VIEW", u"PRINT"}},
            {{IPC_USER_TYPE_SPECIAL, IPC_USER_OWNER}, {u"OWNER"}}});
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_APP_DATA, FALSE, &nv), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_CONNECTION_INFO, FALSE, &ci), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_DESCRIPTOR, FALSE, &en), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_DESCRIPTOR, FALSE, &de), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_REFERRAL_URL, FALSE, u"mailto:owner@example.com"), S_OK);

  IPC_KEY_HANDLE key = nullptr;
  const IPC_BUFFER* bytes = Serialize(h, &key);
  ASSERT_NE(key, nullptr);

  auto check = [&](auto get, const char* where) {
    SCOPED_TRACE(where);
    LPVOID v = nullptr;
    ASSERT_EQ(get(IPC_LICENSE_PROP_VALIDITY, 0, &v), S_OK);
    auto* t = static_cast<IPC_TERM*>(Keep(v));
    EXPECT_EQ(t->start.dwLowDateTime, term.start.dwLowDateTime);
    EXPECT_EQ(t->start.dwHighDateTime, term.start.dwHighDateTime);
    EXPECT_EQ(t->duration, term.duration);
    ASSERT_EQ(get(IPC_LICENSE_PROP_INTERVAL, 0, &v), S_OK);
    EXPECT_EQ(*static_cast<DWORD*>(Keep(v)), 3u);
    ASSERT_EQ(get(IPC_LICENSE_PROP_OWNER, 0, &v), S_OK);
    auto* o = static_cast<IPC_USER*>(Keep(v));
    EXPECT_EQ(o->type, IPC_USER_TYPE_EMAIL);
    EXPECT_EQ(std::u16string(o->id), kAuthor);
    ASSERT_EQ(get(IPC_LICENSE_PROP_USER_RIGHTS, 0, &v), S_OK);
    auto* users = static_cast<IPC_USER_RIGHTS_LIST*>(Keep(v));
    EXPECT_EQ(users->size, 40u);
    ASSERT_EQ(users->count, 2u);
    EXPECT_EQ(std::u16string(users->entries[0].user.id), u"reader@example.com");
    ASSERT_EQ(users->entries[0].rightCount, 2u);
    EXPECT_EQ(std::u16string(users->entries[0].rights[1]), u"PRINT");
    EXPECT_EQ(users->entries[1].user.type, IPC_USER_TYPE_SPECIAL);
    EXPECT_EQ(std::u16string(users->entries[1].user.id), u"OWNER");
    ASSERT_EQ(get(IPC_LICENSE_PROP_APP_DATA, 0, &v), S_OK);
    auto* data = static_cast<IPC_NAME_VALUE_LIST*>(Keep(v));
    ASSERT_EQ(data->count, 1u);
    EXPECT_EQ(std::u16string(data->entries[0].name), u"QXRMSExtension");
    EXPECT_EQ(data->entries[0].lcid, 1033u);
    EXPECT_EQ(std::u16string(data->entries[0].value), u"eJwLAQ==");
    ASSERT_EQ(get(IPC_LICENSE_PROP_CONNECTION_INFO, 0, &v), S_OK);
    auto* c = static_cast<IPC_CONNECTION_INFO*>(Keep(v));
    EXPECT_EQ(std::u16string(c->extranetUrl), u"https://x.example.com/p");
    ASSERT_EQ(get(IPC_LICENSE_PROP_DESCRIPTOR, 1031, &v), S_OK);
    auto* d = static_cast<IPC_TEMPLATE_INFO*>(Keep(v));
    EXPECT_EQ(std::u16string(d->name), u"Geheim");
    ASSERT_EQ(get(IPC_LICENSE_PROP_DESCRIPTOR, 1033, &v), S_OK);
    d = static_cast<IPC_TEMPLATE_INFO*>(Keep(v));
    EXPECT_EQ(std::u16string(d->name), u"Secret; plans");
    EXPECT_EQ(std::u16string(d->description), u"Board only: see list");
    EXPECT_EQ(std::u16string(d->issuerDisplayName), u"Example Corporation");
    ASSERT_EQ(get(IPC_LICENSE_PROP_REFERRAL_URL, 0, &v), S_OK);
    EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(Keep(v))), u"mailto:owner@example.com");
    ASSERT_EQ(get(IPC_LICENSE_PROP_CONTENT_ID, 0, &v), S_OK);
    EXPECT_EQ(static_cast<LPCWSTR>(Keep(v))[0], u'{');
  };
  check([&](DWORD id, LCID lcid, LPVOID* v) { return g_api.IpcGetLicenseProperty(h, id, lcid, v); }, "handle");
  check([&](DWORD id, LCID lcid, LPVOID* v) { return g_api.IpcGetSerializedLicenseProperty(bytes, id, key, lcid, v); },
        "bytes");

  // The text the plug-in scans for a descriptor's name and description.
  const std::string text = Bytes(bytes);
  const size_t at = text.find("<DESCRIPTOR>");
  ASSERT_NE(at, std::string::npos);
  const std::string desc = text.substr(at, text.find("</DESCRIPTOR>") - at);
  EXPECT_NE(desc.find(":NAME Secret; plans:DESCRIPTION Board only: see list;"), std::string::npos);

  // Deleting properties.
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_INTERVAL, TRUE, nullptr), S_OK);
  LPVOID v = nullptr;
  EXPECT_TRUE(FAILED(g_api.IpcGetLicenseProperty(h, IPC_LICENSE_PROP_INTERVAL, 0, &v)));
  EXPECT_EQ(v, nullptr);
}

TEST_F(MsipcTest, KeepsTheIntervalOfALicenceWithoutUsers) {
  IPC_LICENSE_HANDLE h = Scratch();
  const DWORD interval = 0;
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_INTERVAL, FALSE, &interval), S_OK);
  IPC_KEY_HANDLE key = nullptr;
  const IPC_BUFFER* bytes = Serialize(h, &key);
  LPVOID v = nullptr;
  ASSERT_EQ(g_api.IpcGetSerializedLicenseProperty(bytes, IPC_LICENSE_PROP_INTERVAL, key, 0, &v), S_OK);
  EXPECT_EQ(*static_cast<DWORD*>(Keep(v)), 0u);
}

TEST_F(MsipcTest, WithoutAKeyOnlyPublicPropertiesAreRead) {
  IPC_LICENSE_HANDLE h = Scratch();
  Grant(h, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
  const IPC_BUFFER* bytes = Serialize(h);
  LPVOID v = nullptr;
  ASSERT_EQ(g_api.IpcGetSerializedLicenseProperty(bytes, IPC_LICENSE_PROP_OWNER, nullptr, 0, &v), S_OK);
  // The author became the owner.
  EXPECT_EQ(std::u16string(static_cast<IPC_USER*>(Keep(v))->id), kAuthor);
  v = nullptr;
  EXPECT_TRUE(FAILED(g_api.IpcGetSerializedLicenseProperty(bytes, IPC_LICENSE_PROP_USER_RIGHTS, nullptr, 0, &v)));
  EXPECT_EQ(v, nullptr);
}

TEST_F(MsipcTest, RefusesMalformedUserRights) {
  IPC_LICENSE_HANDLE h = Scratch();
  LPCWSTR view[] = {u"VIEW"};
  IPC_USER_RIGHTS_LIST list{40, 1, {{{IPC_USER_TYPE_SPECIAL, u"EVERYBODY"}, 1, view}}};
  EXPECT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_USER_RIGHTS, FALSE, &list), E_INVALIDARG);
  list = {32, 1, {{{IPC_USER_TYPE_EMAIL, u"a@example.com"}, 1, view}}};
  EXPECT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_USER_RIGHTS, FALSE, &list), E_INVALIDARG);
}

// Flags 8: a template in the XrML paths the custom-template reader takes.
TEST_F(MsipcTest, TemplateSerialisationCarriesTheTemplatePaths) {
  IPC_LICENSE_HANDLE h = Scratch();
  const DWORD interval = 0;
  IPC_TEMPLATE_INFO en{u"", 1033, u"Team", u"Our team", nullptr, FALSE};
  IPC_TEMPLATE_INFO fr{u"", 10252, u"Equipe", u"Notre equipe", nullptr, FALSE};
  IPC_NAME_VALUE_LIST nv{1, {{u"QXRMSDWM-Confidential", 0, u"value"}}};
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_DESCRIPTOR, FALSE, &en), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_DESCRIPTOR, FALSE, &fr), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_INTERVAL, FALSE, &interval), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_APP_DATA, FALSE, &nv), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_REFERRAL_URL, FALSE, u"https://help.example.com"), S_OK);
  Grant(h, {{{IPC_USER_TYPE_EMAIL, u"reader@example.com"}, {u"VIEW", u"EXTRACT"}},
            {{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});

  IPC_PROMPT_CONTEXT p = Prompt(0);
  IPC_BUFFER* bytes = nullptr;
  IPC_KEY_HANDLE key = nullptr;
  ASSERT_EQ(g_api.IpcSerializeLicense(h, IPC_SERIALIZE_SOURCE_LICENSE_HANDLE, IPC_SERIALIZE_FLAG_TEMPLATE, &p, &key,
                                      &bytes),
            S_OK);
  Keep(bytes);
  EXPECT_EQ(key, nullptr);

  auto root = ParseTree(Bytes(bytes));
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->kids.empty());
  const Node& body = *root->kids.front();
  EXPECT_EQ(body.Attr("type"), "Microsoft Rights Template");
  ASSERT_TRUE(body.Kid("ISSUEDTIME"));
  EXPECT_FALSE(body.Kid("ISSUEDTIME")->text.empty());
  const Node* id = body.Path({"DESCRIPTOR", "OBJECT", "ID"});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text.front(), '{');
  const Node* names = body.Path({"DESCRIPTOR", "OBJECT", "NAME"});
  ASSERT_TRUE(names);
  // Two entries: the second one's ':' after its LCID is 11 places after the ';'.
  const std::string& t = names->text;
  const size_t semi = t.find(';');
  ASSERT_NE(semi, std::string::npos);
  EXPECT_EQ(t.substr(0, semi), "LCID 1033:NAME Team:DESCRIPTION Our team");
  EXPECT_EQ(t[semi + 1], '\n');
  EXPECT_EQ(t[semi + 11], ':');
  EXPECT_EQ(t.substr(semi + 1), "\nLCID10252:NAME Equipe:DESCRIPTION Notre equipe;");

  bool referral = false;
  for (const auto& k : body.kids)
    if (k->name == "DISTRIBUTIONPOINT" && k->Kid("OBJECT") && k->Kid("OBJECT")->Attr("type") == "Referral-Info") {
      referral = k->Kid("OBJECT")->Kid("ADDRESS") && k->Kid("OBJECT")->Kid("ADDRESS")->text == "https://help.example.com";
    }
  EXPECT_TRUE(referral);

  const Node* list = body.Path({"WORK", "RIGHTSGROUP", "RIGHTSLIST"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->kids.size(), 2u);
  const Node& viewRight = *list->kids[0];
  EXPECT_EQ(viewRight.name, "VIEW");
  const Node* access = viewRight.Path({"CONDITIONLIST", "ACCESS"});
  ASSERT_TRUE(access);
  ASSERT_EQ(access->kids.size(), 2u);
  EXPECT_NE(access->kids[0]->Path({"OBJECT", "ID"})->Attr("type"), "Internal");
  EXPECT_EQ(access->kids[0]->Path({"OBJECT", "NAME"})->text, "reader@example.com");
  EXPECT_EQ(access->kids[1]->Path({"OBJECT", "ID"})->Attr("type"), "Internal");
  EXPECT_EQ(access->kids[1]->Path({"OBJECT", "ID"})->text, "ANYONE");
  const Node* days = viewRight.Path({"CONDITIONLIST", "TIME", "INTERVALTIME"});
  ASSERT_TRUE(days);
  EXPECT_EQ(days->Attr("days"), "0");
  EXPECT_EQ(list->kids[1]->name, "EXTRACT");

  const Node* data = body.Kid("AUTHENTICATEDDATA");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Attr("name"), "QXRMSDWM-Confidential");
  EXPECT_EQ(data->text, "value");

  // A template is no signed licence: nobody gets a key for it.
  IPC_KEY_HANDLE none = nullptr;
  EXPECT_EQ(GetKey(bytes, &none), kLicenceDamaged);
}

struct AccessCase {
  const char* name;
  IPC_USER user;
  std::vector<LPCWSTR> rights;
  const char16_t* reader;
  HRESULT result;
  LPCWSTR allowed;  // a right the reader then holds, or null
  LPCWSTR denied;   // a right the reader then lacks, or null
};

TEST_F(MsipcTest, GrantsKeysByUserRights) {
  const AccessCase cases[] = {
      {"owner holds every right", {IPC_USER_TYPE_SPECIAL, IPC_USER_OWNER}, {u"OWNER"}, kAuthor, S_OK, u"PRINT", nullptr},
      {"owner as author in other case", {IPC_USER_TYPE_SPECIAL, IPC_USER_OWNER}, {u"OWNER"}, u"author@EXAMPLE.com", S_OK,
       u"EXTRACT", nullptr},
      {"listed user ignoring case", {IPC_USER_TYPE_EMAIL, u"Reader@Example.COM"}, {u"VIEW"}, u"reader@example.com", S_OK,
       u"view", u"EDIT"},
      {"anyone", {IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW", u"PRINT"}, u"stranger@example.com", S_OK, u"PRINT",
       u"EXPORT"},
      {"user without rights", {IPC_USER_TYPE_EMAIL, u"reader@example.com"}, {u"VIEW"}, u"stranger@example.com",
       IPC_E_NO_RIGHTS, nullptr, nullptr},
      {"owner rights are not the stranger's", {IPC_USER_TYPE_SPECIAL, IPC_USER_OWNER}, {u"OWNER"},
       u"stranger@example.com", IPC_E_NO_RIGHTS, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUser(kAuthor);
    IPC_LICENSE_HANDLE h = Scratch();
    Grant(h, {{c.user, c.rights}});
    const IPC_BUFFER* bytes = Serialize(h);
    SetUser(c.reader);
    IPC_KEY_HANDLE key = nullptr;
    ASSERT_EQ(GetKey(bytes, &key), c.result);
    if (FAILED(c.result)) {
      EXPECT_EQ(key, nullptr);
      continue;
    }
    if (c.allowed) {
      EXPECT_TRUE(Allows(key, c.allowed));
    }
    if (c.denied) {
      EXPECT_FALSE(Allows(key, c.denied));
    }
    LPVOID v = nullptr;
    ASSERT_EQ(g_api.IpcGetKeyProperty(key, IPC_KEY_PROP_USER_ID, 0, &v), S_OK);
    EXPECT_EQ(std::u16string(static_cast<LPCWSTR>(Keep(v))), c.reader);
  }
}

TEST_F(MsipcTest, RefusesKeysOutsideTheValidity) {
  struct {
    const char* name;
    int64_t startOffsetDays;
    uint64_t days;
    HRESULT result;
  } cases[] = {{"ended", -10, 3, kValidityEnded}, {"not begun", 5, 3, kValidityEnded}, {"running", -1, 3, S_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPC_LICENSE_HANDLE h = Scratch();
    Grant(h, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t day = 86400ull * 10000000ull;
    const uint64_t start = ((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) + c.startOffsetDays * static_cast<int64_t>(day);
    IPC_TERM term{{static_cast<DWORD>(start), static_cast<DWORD>(start >> 32)}, c.days * day};
    ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_VALIDITY, FALSE, &term), S_OK);
    const IPC_BUFFER* bytes = Serialize(h);
    IPC_KEY_HANDLE key = nullptr;
    EXPECT_EQ(GetKey(bytes, &key), c.result);
  }
}

TEST_F(MsipcTest, RefusesAlteredLicenceBytes) {
  IPC_LICENSE_HANDLE h = Scratch();
  Grant(h, {{{IPC_USER_TYPE_EMAIL, u"reader@example.com"}, {u"VIEW"}}});
  const IPC_BUFFER* bytes = Serialize(h);
  std::string text = Bytes(bytes);
  const size_t at = text.find("reader@example.com");
  ASSERT_NE(at, std::string::npos);
  // Someone gives themselves the reader's rights.
  std::string forged = text;
  forged.replace(at, 6, "strang");
  const std::string variants[] = {forged, text.substr(0, text.size() - 30) + text.substr(text.size() - 29)};
  for (const auto& v : variants) {
    SetUser(u"strangeer@example.com");
    IPC_BUFFER altered{const_cast<char*>(v.data()), static_cast<DWORD>(v.size())};
    IPC_KEY_HANDLE key = nullptr;
    EXPECT_EQ(GetKey(&altered, &key), kLicenceDamaged);
    LPVOID value = nullptr;
    EXPECT_EQ(g_api.IpcGetSerializedLicenseProperty(&altered, IPC_LICENSE_PROP_OWNER, nullptr, 0, &value),
              kLicenceDamaged);
  }
  // The content key travels only wrapped, and the service's signing key is
  // sealed on disk.
  EXPECT_NE(text.find("<ENABLINGBITS"), std::string::npos);
  FILE* f = fopen((g_serviceDir + "/service-key.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string sealed(20000, '\0');
  sealed.resize(fread(sealed.data(), 1, sealed.size(), f));
  fclose(f);
  EXPECT_GT(sealed.size(), 1000u);
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(MsipcTest, CiphersEachKeyBlockOnItsOwn) {
  for (const char* blockSize : {"", "16"}) {
    SCOPED_TRACE(blockSize);
    qw::SetSetting("MSIPC_BLOCK_SIZE", blockSize);
    IPC_LICENSE_HANDLE h = Scratch();
    Grant(h, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
    IPC_KEY_HANDLE author = nullptr;
    const IPC_BUFFER* bytes = Serialize(h, &author);
    SetUser(u"reader@example.com");
    IPC_KEY_HANDLE reader = nullptr;
    ASSERT_EQ(GetKey(bytes, &reader), S_OK);
    SetUser(kAuthor);

    LPVOID v = nullptr;
    ASSERT_EQ(g_api.IpcGetKeyProperty(reader, IPC_KEY_PROP_BLOCK_SIZE, 0, &v), S_OK);
    const DWORD bs = *static_cast<DWORD*>(Keep(v));
    EXPECT_EQ(bs, *blockSize ? 16u : 4096u);

    std::vector<BYTE> plain(3 * bs + 5);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 7 + i / bs);
    std::vector<BYTE> cipher(plain.size() + 16);
    DWORD written = 0;
    // Three whole blocks, then the final partial one.
    ASSERT_EQ(g_api.IpcEncrypt(author, 0, FALSE, plain.data(), 3 * bs, cipher.data(), 3 * bs, &written), S_OK);
    EXPECT_EQ(written, 3 * bs);
    DWORD tail = 0;
    ASSERT_EQ(g_api.IpcEncrypt(author, 3, TRUE, plain.data() + 3 * bs, 5, cipher.data() + 3 * bs, 16 + 16, &tail), S_OK);
    EXPECT_EQ(tail, 16u);
    EXPECT_NE(0, memcmp(cipher.data(), plain.data(), bs));
    // Equal plain blocks at other positions differ.
    std::vector<BYTE> same(2 * bs, 0x41), sameOut(2 * bs);
    ASSERT_EQ(g_api.IpcEncrypt(author, 0, FALSE, same.data(), 2 * bs, sameOut.data(), 2 * bs, &written), S_OK);
    EXPECT_NE(0, memcmp(sameOut.data(), sameOut.data() + bs, bs));

    // Block 1 alone, with the reader's key.
    std::vector<BYTE> one(bs);
    ASSERT_EQ(g_api.IpcDecrypt(reader, 1, FALSE, cipher.data() + bs, bs, one.data(), bs, &written), S_OK);
    EXPECT_EQ(0, memcmp(one.data(), plain.data() + bs, bs));
    // The whole stream, the final call removing the padding.
    std::vector<BYTE> back(cipher.size());
    ASSERT_EQ(g_api.IpcDecrypt(reader, 0, TRUE, cipher.data(), 3 * bs + 16, back.data(), static_cast<DWORD>(back.size()),
                               &written),
              S_OK);
    ASSERT_EQ(written, plain.size());
    EXPECT_EQ(0, memcmp(back.data(), plain.data(), plain.size()));
    // The wrong block number gives other bytes; too small an output is refused.
    ASSERT_EQ(g_api.IpcDecrypt(reader, 2, FALSE, cipher.data() + bs, bs, one.data(), bs, &written), S_OK);
    EXPECT_NE(0, memcmp(one.data(), plain.data() + bs, bs));
    EXPECT_TRUE(FAILED(g_api.IpcDecrypt(reader, 0, FALSE, cipher.data(), bs, one.data(), bs - 1, &written)));
  }
}

// The block format as stored in files: computed here from the content key
// by the documented rule, one key block at a time with contexts of its own,
// and compared with what the client makes of a run of many key blocks in
// one call (and reads back), so faster ciphering cannot change a stored byte.
TEST_F(MsipcTest, BlockFormatMatchesTheDocumentedRule) {
  for (const char* blockSize : {"", "16"}) {
    SCOPED_TRACE(blockSize);
    qw::SetSetting("MSIPC_BLOCK_SIZE", blockSize);
    IPC_LICENSE_HANDLE h = Scratch();
    Grant(h, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
    IPC_KEY_HANDLE author = nullptr;
    const IPC_BUFFER* bytes = Serialize(h, &author);
    msipc::Licence licence;
    std::string type;
    ASSERT_TRUE(msipc::ReadXrml(std::string(static_cast<const char*>(bytes->data), bytes->size), &licence, &type));
    const std::optional<std::string> key = msipc::Service(g_serviceDir).UnwrapKey(licence.wrappedKey);
    ASSERT_TRUE(key && key->size() == 16);
    const size_t bs = *blockSize ? 16 : 4096;

    // The rule: the IV of key block j is AES-128-ECB of j (8 bytes LE, then
    // zeros) under the first 16 bytes of SHA-256(key, "block-iv", 0); each
    // key block is AES-128-CBC on its own; the final call pads as PKCS #7.
    unsigned char seed[25] = {0}, ivKey[32];
    unsigned int n = 0;
    std::memcpy(seed, key->data(), 16);
    std::memcpy(seed + 16, "block-iv", 8);
    ASSERT_EQ(EVP_Digest(seed, sizeof seed, ivKey, &n, EVP_sha256(), nullptr), 1);
    auto aes = [](const EVP_CIPHER* c, const unsigned char* k, const unsigned char* iv, const BYTE* in, size_t len,
                  BYTE* out) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int got = 0;
      EVP_EncryptInit_ex(ctx, c, nullptr, k, iv);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_EncryptUpdate(ctx, out, &got, in, static_cast<int>(len));
      EVP_CIPHER_CTX_free(ctx);
    };
    const size_t blocks = bs == 16 ? 700 : 37;  // more key blocks than one group of IVs
    std::vector<BYTE> plain(blocks * bs + 9);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i * 31 + i / 251);
    std::vector<BYTE> padded = plain;
    padded.insert(padded.end(), 7, 7);
    std::vector<BYTE> expected(padded.size());
    for (size_t j = 0; j * bs < padded.size(); ++j) {
      BYTE counter[16] = {0}, iv[16];
      for (int i = 0; i < 8; ++i) counter[i] = static_cast<BYTE>(j >> (8 * i));
      aes(EVP_aes_128_ecb(), ivKey, nullptr, counter, 16, iv);
      const size_t len = std::min(bs, padded.size() - j * bs);
      aes(EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(key->data()), iv, padded.data() + j * bs, len,
          expected.data() + j * bs);
    }

    std::vector<BYTE> cipher(padded.size());
    DWORD written = 0;
    ASSERT_EQ(g_api.IpcEncrypt(author, 0, TRUE, plain.data(), static_cast<DWORD>(plain.size()), cipher.data(),
                               static_cast<DWORD>(cipher.size()), &written),
              S_OK);
    ASSERT_EQ(written, expected.size());
    EXPECT_EQ(cipher, expected);
    // In place, in two calls split at a key block.
    std::vector<BYTE> inPlace = plain;
    inPlace.resize(padded.size());
    ASSERT_EQ(g_api.IpcEncrypt(author, 0, FALSE, inPlace.data(), static_cast<DWORD>(3 * bs), inPlace.data(),
                               static_cast<DWORD>(3 * bs), &written),
              S_OK);
    ASSERT_EQ(g_api.IpcEncrypt(author, 3, TRUE, inPlace.data() + 3 * bs, static_cast<DWORD>(plain.size() - 3 * bs),
                               inPlace.data() + 3 * bs, static_cast<DWORD>(padded.size() - 3 * bs), &written),
              S_OK);
    EXPECT_EQ(inPlace, expected);
    // Decrypted in one call, in place, from key block 0, and from block 5 on.
    ASSERT_EQ(g_api.IpcDecrypt(author, 0, TRUE, inPlace.data(), static_cast<DWORD>(inPlace.size()), inPlace.data(),
                               static_cast<DWORD>(inPlace.size()), &written),
              S_OK);
    ASSERT_EQ(written, plain.size());
    inPlace.resize(written);
    EXPECT_EQ(inPlace, plain);
    std::vector<BYTE> part(padded.size() - 5 * bs);
    ASSERT_EQ(g_api.IpcDecrypt(author, 5, FALSE, expected.data() + 5 * bs, static_cast<DWORD>(part.size()), part.data(),
                               static_cast<DWORD>(part.size()), &written),
              S_OK);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), padded.begin() + 5 * bs));
    // A last block whose padding does not check (it holds zeros): refused,
    // and the output keeps no plaintext.
    std::vector<BYTE> damaged = expected, out(expected.size(), 0xEE);
    const std::vector<BYTE> zeros(16, 0);
    ASSERT_EQ(g_api.IpcEncrypt(author, static_cast<DWORD>(blocks), FALSE, zeros.data(), 16,
                               damaged.data() + damaged.size() - 16, 16, &written),
              S_OK);
    EXPECT_EQ(g_api.IpcDecrypt(author, 0, TRUE, damaged.data(), static_cast<DWORD>(damaged.size()), out.data(),
                               static_cast<DWORD>(out.size()), &written),
              static_cast<HRESULT>(0x8007000Du));
    EXPECT_EQ(std::search(out.begin(), out.end(), plain.begin(), plain.begin() + 64), out.end());
  }
}

TEST_F(MsipcTest, LicencesFromTemplatesTakeTheTemplatesTerms) {
  IPC_TEMPLATE_ISSUER_LIST* issuers = Issuers();
  IPC_PROMPT_CONTEXT p = Prompt();
  IPC_TEMPLATE_LIST* templates = nullptr;
  ASSERT_EQ(g_api.IpcGetTemplateList(&issuers->entries[0].connectionInfo, 0, 1033, &p, &templates), S_OK);
  Keep(templates);
  for (DWORD i = 0; i < templates->count; ++i) {
    const std::u16string name = templates->entries[i].name;
    SCOPED_TRACE(qw::WideToUtf8(name));
    IPC_LICENSE_HANDLE h = nullptr;
    ASSERT_EQ(g_api.IpcCreateLicenseFromTemplateID(templates->entries[i].templateId, 0, &h), S_OK);
    Hold(h);
    LPVOID v = nullptr;
    ASSERT_EQ(g_api.IpcGetLicenseProperty(h, IPC_LICENSE_PROP_DESCRIPTOR, 1033, &v), S_OK);
    auto* d = static_cast<IPC_TEMPLATE_INFO*>(Keep(v));
    EXPECT_EQ(d->fromTemplate, TRUE);
    EXPECT_EQ(std::u16string(d->templateId), templates->entries[i].templateId);
    EXPECT_EQ(std::u16string(d->name), name);
    ASSERT_EQ(g_api.IpcGetLicenseProperty(h, IPC_LICENSE_PROP_CONNECTION_INFO, 0, &v), S_OK);
    EXPECT_EQ(std::u16string(static_cast<IPC_CONNECTION_INFO*>(Keep(v))->intranetUrl),
              issuers->entries[0].connectionInfo.intranetUrl);
    const IPC_BUFFER* bytes = Serialize(h);
    SetUser(u"reader@example.com");
    IPC_KEY_HANDLE key = nullptr;
    EXPECT_EQ(GetKey(bytes, &key), S_OK);
    SetUser(kAuthor);
    if (name.find(u"7 days") != std::u16string::npos) {
      ASSERT_EQ(g_api.IpcGetLicenseProperty(h, IPC_LICENSE_PROP_VALIDITY, 0, &v), S_OK);
      EXPECT_EQ(static_cast<IPC_TERM*>(Keep(v))->duration, 7ull * 86400 * 10000000);
    }
    if (name.find(u"View Only") != std::u16string::npos) {
      ASSERT_EQ(g_api.IpcGetLicenseProperty(h, IPC_LICENSE_PROP_APP_DATA, 0, &v), S_OK);
      auto* data = static_cast<IPC_NAME_VALUE_LIST*>(Keep(v));
      ASSERT_EQ(data->count, 1u);
      EXPECT_EQ(std::u16string(data->entries[0].name), u"NOLICCACHE");
      EXPECT_FALSE(Allows(key, u"PRINT"));
    }
  }
  IPC_LICENSE_HANDLE h = nullptr;
  EXPECT_TRUE(FAILED(g_api.IpcCreateLicenseFromTemplateID(u"{00000000-0000-0000-0000-000000000000}", 0, &h)));
  EXPECT_EQ(h, nullptr);
}

TEST_F(MsipcTest, ExpiredTemplatesAreRefused) {
  const std::string added = Admin(
      "add-template \"Example Corporation\" Old --grant ANYONE=VIEW --from 2020-01-01T00:00Z --until 2021-01-01T00:00Z");
  const std::u16string oldId = qw::Utf8ToWide(added.substr(0, added.find('\n')));
  IPC_LICENSE_HANDLE h = nullptr;
  EXPECT_EQ(g_api.IpcCreateLicenseFromTemplateID(oldId.c_str(), 0, &h), IPC_E_TEMPLATE_EXPIRED);
  Admin("remove-template " + qw::WideToUtf8(oldId));

  IPC_TEMPLATE_ISSUER_LIST* issuers = Issuers();
  IPC_PROMPT_CONTEXT p = Prompt();
  IPC_TEMPLATE_LIST* templates = nullptr;
  ASSERT_EQ(g_api.IpcGetTemplateList(&issuers->entries[1].connectionInfo, 1, 0, &p, &templates), S_OK);
  Keep(templates);
  ASSERT_EQ(templates->count, 1u);
  const std::u16string id = templates->entries[0].templateId;
  qw::SetSetting("MSIPC_EXPIRED_TEMPLATES", "{nothing};" + qw::WideToUtf8(qw::ToLower(id)));
  EXPECT_EQ(g_api.IpcCreateLicenseFromTemplateID(id.c_str(), 0, &h), IPC_E_TEMPLATE_EXPIRED);
  EXPECT_EQ(h, nullptr);
  qw::ClearSetting("MSIPC_EXPIRED_TEMPLATES");
  ASSERT_EQ(g_api.IpcCreateLicenseFromTemplateID(id.c_str(), 0, &h), S_OK);
  Hold(h);
}

// Offline, a key comes only from a use licence cached at an earlier online
// use, and interval 0 caches none.
TEST_F(MsipcTest, UnreachableServerLeavesOnlyCachedUseLicences) {
  const DWORD zero = 0, thirty = 30;
  IPC_LICENSE_HANDLE cached = Scratch();
  IPC_LICENSE_HANDLE everyTime = Scratch();
  Grant(cached, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
  Grant(everyTime, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
  ASSERT_EQ(g_api.IpcSetLicenseProperty(cached, IPC_LICENSE_PROP_INTERVAL, FALSE, &thirty), S_OK);
  ASSERT_EQ(g_api.IpcSetLicenseProperty(everyTime, IPC_LICENSE_PROP_INTERVAL, FALSE, &zero), S_OK);
  const IPC_BUFFER* a = Serialize(cached);
  const IPC_BUFFER* b = Serialize(everyTime);
  IPC_KEY_HANDLE key = nullptr;
  SetUser(u"reader@example.com");
  ASSERT_EQ(GetKey(a, &key), S_OK);
  ASSERT_EQ(GetKey(b, &key), S_OK);

  qw::SetSetting("MSIPC_UNREACHABLE", "1");
  EXPECT_EQ(GetKey(a, &key), S_OK);
  EXPECT_TRUE(Allows(key, u"VIEW"));
  EXPECT_EQ(GetKey(b, &key), IPC_E_SERVER_UNREACHABLE);
  SetUser(u"stranger@example.com");  // another user's cache is not theirs
  EXPECT_EQ(GetKey(a, &key), IPC_E_SERVER_UNREACHABLE);
  SetUser(kAuthor);
  IPC_PROMPT_CONTEXT p = Prompt();
  IPC_TEMPLATE_ISSUER_LIST* list = nullptr;
  EXPECT_EQ(g_api.IpcGetTemplateIssuerList(nullptr, 0, &p, &list), IPC_E_SERVER_UNREACHABLE);
  IPC_BUFFER* bytes = nullptr;
  EXPECT_EQ(g_api.IpcSerializeLicense(cached, IPC_SERIALIZE_SOURCE_LICENSE_HANDLE, 0, &p, nullptr, &bytes),
            IPC_E_SERVER_UNREACHABLE);
}

TEST_F(MsipcTest, ScriptedConsentPromptCanBeCancelled) {
  IPC_LICENSE_HANDLE h = Scratch();
  Grant(h, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
  const IPC_BUFFER* bytes = Serialize(h);
  DWORD before = 0, after = 0;
  ASSERT_EQ(g_api.MsipcGetPromptCount(&before), S_OK);
  qw::SetSetting("MSIPC_CONSENT", "cancel");
  IPC_KEY_HANDLE key = nullptr;
  EXPECT_EQ(GetKey(bytes, &key, 0), IPC_E_CANCELLED);
  EXPECT_EQ(GetKey(bytes, &key, IPC_PROMPT_FLAG_SILENT), S_OK);  // nothing is shown, nothing asked
  qw::SetSetting("MSIPC_CONSENT", "accept");
  EXPECT_EQ(GetKey(bytes, &key, 0), S_OK);
  ASSERT_EQ(g_api.MsipcGetPromptCount(&after), S_OK);
  EXPECT_EQ(after - before, 2u);
}

TEST_F(MsipcTest, GivesTextsForItsErrors) {
  for (HRESULT hr : {IPC_E_NO_RIGHTS, IPC_E_SERVER_UNREACHABLE, IPC_E_CANCELLED, IPC_E_TEMPLATE_EXPIRED, kLicenceDamaged,
                     kValidityEnded}) {
    LPWSTR text = nullptr;
    ASSERT_EQ(g_api.IpcGetErrorMessageText(hr, 0, &text), S_OK) << std::hex << hr;
    EXPECT_GT(std::u16string(Keep(text)).size(), 10u);
  }
  LPWSTR text = nullptr;
  EXPECT_TRUE(FAILED(g_api.IpcGetErrorMessageText(static_cast<HRESULT>(0x80001234u), 0, &text)));
  EXPECT_EQ(text, nullptr);
}

TEST_F(MsipcTest, RefusesReleasingWhatItDidNotHandOut) {
  int local = 0;
  EXPECT_EQ(g_api.IpcFreeMemory(nullptr), S_OK);
  EXPECT_EQ(g_api.IpcFreeMemory(&local), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcCloseHandle(&local), E_INVALIDARG);
  IPC_LICENSE_HANDLE h = nullptr;
  IPC_TEMPLATE_ISSUER_LIST* issuers = Issuers();
  ASSERT_EQ(g_api.IpcCreateLicenseFromScratch(&issuers->entries[0], 0, &h), S_OK);
  EXPECT_EQ(g_api.IpcCloseHandle(h), S_OK);
  EXPECT_EQ(g_api.IpcCloseHandle(h), E_INVALIDARG);  // twice
}

TEST_F(MsipcTest, KeepsTheSetOfProtectedWindows) {
  HWND a = reinterpret_cast<HWND>(0x1000), b = reinterpret_cast<HWND>(0x2000);
  BOOL isProtected = FALSE;
  DWORD count = 9;
  ASSERT_EQ(g_api.IpcProtectWindow(a), S_OK);
  ASSERT_EQ(g_api.IpcProtectWindow(b), S_OK);
  ASSERT_EQ(g_api.IpcProtectWindow(a), S_OK);
  ASSERT_EQ(g_api.MsipcIsWindowProtected(a, &isProtected, &count), S_OK);
  EXPECT_TRUE(isProtected);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(g_api.IpcUnprotectWindow(a), S_OK);
  ASSERT_EQ(g_api.MsipcIsWindowProtected(a, &isProtected, &count), S_OK);
  EXPECT_FALSE(isProtected);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(g_api.IpcUnprotectWindow(b), S_OK);
  EXPECT_EQ(g_api.IpcProtectWindow(nullptr), E_INVALIDARG);
}

TEST_F(MsipcTest, AcceptsOnlyTheApplicationIdentityRecord) {
  IPC_APP_IDENTITY id{sizeof(IPC_APP_IDENTITY), u"client-id", u"https://localhost/redirect"};
  EXPECT_EQ(g_api.IpcSetGlobalProperty(IPC_GLOBAL_PROP_APP_IDENTITY, &id), S_OK);
  id.size = 16;
  EXPECT_EQ(g_api.IpcSetGlobalProperty(IPC_GLOBAL_PROP_APP_IDENTITY, &id), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcSetGlobalProperty(4, &id), E_INVALIDARG);
}

// Read as the plug-in reads it: the registered folder + "msipc.dll".
TEST_F(MsipcTest, InstalledClientCarriesItsFileVersion) {
  const std::u16string path = qw::NativePathToWin(MSIPC_INSTALL_DIR) + u"\\msipc.dll";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &len));
  EXPECT_EQ(info->dwFileVersionMS, (1u << 16) | 0u);
  EXPECT_EQ(info->dwFileVersionLS, (2200u << 16) | 0u);
}

TEST_F(MsipcTest, AdminCommandAddsAndRemovesIssuersAndUsers) {
  Admin("add-issuer Third https://third.example.org/licensing/publish");
  EXPECT_EQ(Issuers()->count, 3u);
  const std::string listed = Admin("list");
  EXPECT_NE(listed.find("Third\thttps://third.example.org/licensing/publish"), std::string::npos);
  EXPECT_NE(listed.find("reader@example.com"), std::string::npos);
  Admin("remove-issuer Third");
  EXPECT_EQ(Issuers()->count, 2u);

  Admin("remove-user reader@example.com");
  IPC_LICENSE_HANDLE h = Scratch();
  Grant(h, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_ANYONE}, {u"VIEW"}}});
  const IPC_BUFFER* bytes = Serialize(h);
  SetUser(u"reader@example.com");
  IPC_KEY_HANDLE key = nullptr;
  EXPECT_TRUE(FAILED(GetKey(bytes, &key)));  // no longer a user of the service
  Admin("add-user reader@example.com");
  EXPECT_EQ(GetKey(bytes, &key), S_OK);
}

// A licence of many principals (20,000 in 2.2 MB took seconds when each was
// compared with every user read so far): reading it back costs comparisons
// in proportion to the principals, and users that differ only in case are
// still one user.
TEST_F(MsipcTest, ReadingALicenceCostsInProportionToItsPrincipals) {
  const auto readBack = [&](int principals, DWORD* users) {
    std::vector<std::u16string> ids;
    for (int i = 0; i < principals; ++i) ids.push_back(u"user" + qw::Utf8ToWide(std::to_string(i)) + u"@example.com");
    ids.push_back(u"USER0@EXAMPLE.COM");  // the first one again
    std::vector<std::pair<IPC_USER, std::vector<LPCWSTR>>> grants;
    for (const std::u16string& id : ids) grants.push_back({{IPC_USER_TYPE_EMAIL, id.c_str()}, {u"VIEW"}});
    grants.push_back({{IPC_USER_TYPE_SPECIAL, IPC_USER_OWNER}, {u"OWNER"}});
    IPC_LICENSE_HANDLE h = Scratch();
    Grant(h, grants);
    IPC_KEY_HANDLE key = nullptr;
    const IPC_BUFFER* bytes = Serialize(h, &key);
    const uint64_t before = qw::NoCaseComparisonCount();
    LPVOID value = nullptr;
    EXPECT_EQ(g_api.IpcGetSerializedLicenseProperty(bytes, IPC_LICENSE_PROP_USER_RIGHTS, key, 0, &value), S_OK);
    const uint64_t comparisons = qw::NoCaseComparisonCount() - before;
    *users = value ? static_cast<IPC_USER_RIGHTS_LIST*>(Keep(value))->count : 0;
    return comparisons;
  };
  DWORD small = 0, large = 0;
  const uint64_t smallCost = readBack(1000, &small);
  const uint64_t largeCost = readBack(2000, &large);
  EXPECT_EQ(small, 1001u);
  EXPECT_EQ(large, 2001u);
  EXPECT_LE(largeCost, smallCost * 21 / 10 + 100) << smallCost << " then " << largeCost;
}

}  // namespace
