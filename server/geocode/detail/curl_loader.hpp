// libcurl, loaded on first use instead of at process start.
//
// libcurl drags in its TLS, Kerberos and LDAP libraries, about 5 MiB of resident memory that a
// server without a geocoder never needs. This file defines the few libcurl entry points the
// geocoder calls; each forwards to the shared library, which is opened the first time it is
// needed.
#pragma once

#include <string>

namespace roavik::detail {

/** Opens libcurl if not done yet; false with the loader's reason when it cannot be loaded. */
bool loadCurl(std::string* why);

}  // namespace roavik::detail
