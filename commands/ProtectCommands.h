// The commands that start a protection of the active document: a template
// item, "Restricted Access" of an issuer block, and "Change Permission" on
// the protection bar. They choose the licensing server, check the document
// and hand over to the protect flows.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "msipc/msipc.h"

struct TemplateMenuItem;

void OnApplyTemplate(void* item);
void OnRestrictAccess(void* item);
// True when no flow ran or the flow succeeded; false when a check refused or the flow failed.
BOOL ChangeActiveDocumentPermission(const IPC_TEMPLATE_ISSUER* issuer);

// The extended-policy service of a licensing server: its intranet address
// (else its extranet one) before the last "/", and the service's path.
std::u16string IssuerServiceUrl(const IPC_TEMPLATE_ISSUER* issuer);
// Whether an issuer stands for a menu item's server: the display names
// equal (`exactName`: ordinal comparison, else ignoring case) and, when the
// issuer has an extranet address, that address equals the item's.
bool IssuerMatchesItem(const IPC_TEMPLATE_ISSUER* issuer, const TemplateMenuItem* item, bool exactName);
