// What the diagnostics in stdout.txt may say of what came from the network: no secret, nothing that
// could pass for a line of its own, and not without end under a flood.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a nick of the peer table (at most 99 bytes) with every byte escaped.
constexpr std::size_t TAM_TEXTO_REGISTRO = 4 * 100;
// A wrong key is told of once per address within this long.
constexpr int PAUSA_LLAVE_INCORRECTA_S = 60;
// Addresses remembered within the pause; past them, further wrong keys go untold until one's pause
// ends, so a flood from many addresses is bounded too.
constexpr int MAX_DIRECCIONES_REGISTRO = 256;

// `largo` bytes of `texto` as a log line shows them: printable ASCII and whole UTF-8 characters as
// they are; control bytes, bytes that are not part of a character, and control, format and
// separator characters as \xNN for each byte; a backslash as \\. Cut where nothing is half shown to
// fit `tam` bytes with the terminator. Returns `area`.
const char *Registro_Escapar(const char *texto, std::size_t largo, char *area, std::size_t tam);
// The same for a C string.
const char *Registro_Texto(const char *texto, char *area, std::size_t tam);
// A received key as a log line shows it: its first two bytes escaped as above, then a `*` for each
// other byte, so a typo still shows whose key it was near and the rest is never written.
const char *Registro_Llave(const char *llave, std::size_t largo, char *area, std::size_t tam);

// 1 when a wrong-key line about `ip` may be written at `ahora_us` (g_get_monotonic_time()): the
// first one, then again once PAUSA_LLAVE_INCORRECTA_S have passed since the last one written.
int Registro_Permitir_Llave(const char *ip, std::int64_t ahora_us);
// Forgets every address told of (tests whose peers all come from one address).
void Registro_Olvidar_Direcciones();
