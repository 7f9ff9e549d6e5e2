// Questions about a document asked before a protection is offered or
// started. None changes anything; a missing document, dictionary or entry
// gives the "no" answer.
#pragma once

#include <cstdint>

#include "host/host_types.h"

// -1 no document or catalog; 0 no XFA form; 1 an XFA form whose catalog
// says it needs rendering; 2 another XFA form.
int32_t GetXfaKind(HostPdfDoc pdf);
// Secured by the sibling label plug-in's method "AIP Label".
BOOL IsRivEzeruSecured(HostDocument doc);
// Secured by the other vendor's method "Fasoo DRM Protection".
BOOL IsOtherVendorDrmSecured(HostDocument doc);
// The trailer's encryption dictionary names the other vendor's filter.
BOOL HasOtherVendorDrmFilter(HostPdfDoc pdf);
// The encryption applies when embedded files are opened (AuthEvent EFOpen).
BOOL HasEmbeddedFileEncryption(HostPdfDoc pdf);
// The catalog's XMP metadata declares PDF/A conformance.
BOOL IsPdfA(HostPdfDoc pdf);
// Not PDF/A, or PDF/A and the host grants the modify permission.
BOOL IsPdfAProtectionAllowed(HostDocument doc);
// The catalog has a "Collection" dictionary.
BOOL IsPortfolio(HostPdfDoc pdf);
BOOL IsDocumentLocked(HostDocument doc);
BOOL IsPdfDocRestricted(HostPdfDoc pdf);
// The host shows an available check-out, check-in or document-management action.
BOOL IsDocumentManagementContext();
// The active document's licence carries an extended policy with an open or print count.
BOOL HasExtendedPolicyLimits();
