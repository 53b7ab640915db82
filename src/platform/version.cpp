// version.cpp: the only file built with the version definitions, so a new revision
// rebuilds one file rather than the whole program.
#include "platform/version.hpp"

namespace marlith::platform {

std::string_view program_version() { return MARLITH_VERSION; }
std::string_view program_revision() { return MARLITH_REVISION; }

}  // namespace marlith::platform
