// What the tests see of discovery beyond its narrow header: the state of this copy's own
// announcement. How an announcement is read without a daemon is in anuncio.hpp.
#pragma once

#include "descubrimiento.hpp"

// 1 while the announcement is registered with the daemon.
int is_Anunciado();
