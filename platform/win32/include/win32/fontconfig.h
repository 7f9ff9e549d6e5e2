// fontconfig for the whole process: initialised once, and finished when the
// process exits, so that its configuration is released like everything else.
#pragma once

namespace qw {

// False when fontconfig cannot be initialised.
bool FontconfigReady();

}  // namespace qw
