// For the store's worker (historial.cpp) and nothing else: the members table on the file it holds.
#pragma once

#include "historial_comun_interno.hpp"

// The room's remembered members: those last linked within MIEMBRO_VIGENTE, and those put out.
GArray *Leer_Miembros_Guardados(sqlite3 *db, gint64 sala);
// A member remembered (or forgotten), with the room's old ones dropped.
int Escribir_Miembro(Estado_Trabajo *t, const Pedido *p);
