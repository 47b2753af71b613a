// The group key as the user sets it: its rule, a fresh random one, and putting a new one in use.
#pragma once

#include "derivacion.hpp"

// Built-in handshake key; copies that are to talk must share it. The settings' `llave` defaults to it
// and a LLAVE line in the configuration file can replace it.
constexpr char LLAVE_HANDSHAKE[LONG_LLAVE + 1] = "Parlox_1.0.1";

// Said when Preferencias is accepted with a key that breaks the rule below.
constexpr char TEXTO_CLAVE_NO_VALIDA[] =
    "La clave del grupo ha de tener exactamente 12 caracteres ASCII imprimibles, sin comillas dobles.";

// 1 for a key the handshake and the settings file can carry: exactly LONG_LLAVE printable ASCII
// characters, none of them a double quote (the file quotes the key).
int Clave_Valida(const char *clave);
// 1 while `clave` is the built-in key every copy of Parlox holds.
int is_Clave_De_Fabrica(const char *clave);
// LONG_LLAVE characters drawn from the system's cryptographic source, each equally likely among the
// printable ASCII characters but the space and the double quote; `clave` holds LONG_LLAVE + 1.
// 0 when the source gave nothing (then `clave` is "").
int Generar_Clave(char *clave);
// Puts a valid `clave` in `en_uso`, the key in use (LONG_LLAVE + 1 bytes: the settings record's),
// and starts deriving its pre-shared key. 1 when the key changed: the links and set-ups, all proven
// with the old key, are then the caller's to close, and discovery to restart so the announcement
// and the filter of found copies follow.
int Cambiar_Clave(char *en_uso, const char *clave);
