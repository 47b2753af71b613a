// What the group key stands for on the network: the pre-shared key of TLS and the digest discovery
// announces ("k="), both split from one slow derivation of the key. The derivation takes a good
// part of a second of CPU on purpose, so it runs on a thread of its own, once per key; whoever
// needs a result asks whether it is ready and comes back later, and the window never waits.
#pragma once

#include <cstddef>

constexpr int LONG_LLAVE = 12;           // characters of a group key
constexpr int LONG_CLAVE_DERIVADA = 32;  // bytes of the pre-shared key TLS is given
constexpr int LONG_HUELLA = 8;  // hexadecimal digits of the key's digest in the announcement

// Starts deriving `llave` (the group key, at most LONG_LLAVE characters) unless its results are
// ready or under way. Only one key is kept: a derivation for another key is forgotten, and its
// results never come. Never waits.
void Derivacion_Empezar(const char *llave);
// 1 once the results for `llave` are ready.
int Derivacion_Lista(const char *llave);
// The pre-shared key / the digest (LONG_HUELLA lowercase hexadecimal digits and a terminator) of
// `llave`: 1 when ready and copied, 0 (nothing copied) while not.
int Derivacion_Clave(const char *llave, unsigned char clave[LONG_CLAVE_DERIVADA]);
int Derivacion_Huella(const char *llave, char huella[LONG_HUELLA + 1]);
// Called from the main loop each time the results of a key become ready; one at a time.
void Derivacion_Al_Terminar(void (*aviso)());
// For callers with no main loop to go back to (tools, tests): starts `llave` when needed and waits
// up to `ms` for it. 1 when ready.
int Derivacion_Esperar(const char *llave, int ms);

// The derivation itself, here and now, on the calling thread: `largo` bytes of `llave`. 1, or 0
// when the library could not derive it.
int Derivar_Llave(const char *llave, std::size_t largo, unsigned char clave[LONG_CLAVE_DERIVADA],
                  char huella[LONG_HUELLA + 1]);
