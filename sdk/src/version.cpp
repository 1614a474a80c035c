/*
 * Returns the version string that the ZENTRAVO_VERSION macro fixes at build time.
 */
#include "zentravo/version.h"

namespace zentravo {

const char* version() noexcept
{
    return ZENTRAVO_VERSION;
}

}  // namespace zentravo
