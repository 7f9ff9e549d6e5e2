// The protection state of one open document: its licence, its extended
// policy and the web-service requests prepared for it when it was opened.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kDefaultRevocationCheckInterval = 30000;

class RmsSecurityContext {
 public:
  RmsSecurityContext() = default;
  virtual ~RmsSecurityContext() = default;
  RmsSecurityContext(const RmsSecurityContext&) = delete;
  RmsSecurityContext& operator=(const RmsSecurityContext&) = delete;

  // Milliseconds between revocation checks.
  uint32_t GetRevocationCheckInterval() const { return m_revocationInterval; }
  void SetRevocationCheckInterval(uint32_t milliseconds) { m_revocationInterval = milliseconds; }
  // The extended-policy service of the document's licence.
  std::u16string GetServiceUrl() const { return m_serviceUrl; }
  void SetServiceUrl(std::u16string url) { m_serviceUrl = std::move(url); }
  // The prepared request texts; empty when not prepared.
  std::u16string GetContentRevokedRequest() const { return m_contentRevokedRequest; }
  std::u16string GetUserRevokedRequest() const { return m_userRevokedRequest; }
  void SetRevocationRequests(std::u16string content, std::u16string user) {
    m_contentRevokedRequest = std::move(content);
    m_userRevokedRequest = std::move(user);
  }

 private:
  uint32_t m_revocationInterval = kDefaultRevocationCheckInterval;
  std::u16string m_serviceUrl;
  std::u16string m_contentRevokedRequest;
  std::u16string m_userRevokedRequest;
};
