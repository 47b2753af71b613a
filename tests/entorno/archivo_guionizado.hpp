// A scripted taker on a file connection: from a test host, it asks a copy for a byte range (or the
// map) of an offer the way a copy does, and reads the answer the way a copy does.
#pragma once

#include <cstdint>
#include <string>

#include "red_avahi.hpp"
#include "transferencia_protocolo.hpp"

// The answer's status: ESTADO_DADO with the bytes in `bytes`, a refusal, or -1 when no answer came
// (no connection, no handshake, a broken answer).
int Pedir_Archivo(Red_Avahi &red, const std::string &desde, const std::string &ip, const std::uint8_t id[16],
                  std::uint32_t archivo, std::uint64_t inicio, std::uint64_t largo, std::string *bytes);
