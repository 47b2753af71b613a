// The room's members in the history: each one linked across a router (or by hand) remembered in
// the file with the time of its last link, or forgotten; at start the store hands back those
// linked within MIEMBRO_VIGENTE, and those the user put out (Set_Al_Leer_Miembros).
#pragma once

#include <glib.h>

#include "historial_comun.hpp"

constexpr gint64 MIEMBRO_VIGENTE = (gint64)7 * 24 * 3600 * G_USEC_PER_SEC;  // then forgotten
constexpr int MAX_MIEMBROS_GUARDADOS = 200;                                   // read at start, at most

// Remembers a member of the room of `llave` (replacing what was kept at its address), or forgets
// the one at `ip` ("" : every member of the room). Queued like the lines; nothing while closed.
void Guardar_Miembro(const char *llave, const Miembro_Historial *m);
void Olvidar_Miembro(const char *llave, const char *ip);
