// Searching the history off the main loop: a page of a room's lines read by a thread of its own, on
// a connection of its own that never writes, and handed to the main loop in parts as they are
// found, so a search that walks much of the file, or waits for another copy's lock, never holds
// the window. One search at a time: a new one, or the history closing, ends the one before, and no
// part of it comes any more.
#pragma once

#include <glib.h>

// How a part of a page comes: more to come, the page done, or the file could not be read (the
// rows given before stand).
enum Estado_Busqueda { BUSQUEDA_SIGUE, BUSQUEDA_HECHA, BUSQUEDA_FALLIDA };

// Called on the main loop with the rows found since the last part (a GPtrArray of Linea_Historial*,
// newest first, maybe empty; freed by the module after the call).
typedef void (*Al_Hallar_Lineas)(GPtrArray *lineas, Estado_Busqueda estado, gpointer datos);

// Starts reading the page Buscar_Historial would (historial_lineas.hpp), without its time bound.
// With the history closed or not opened yet, BUSQUEDA_FALLIDA comes at the next turn of the loop.
void Buscar_En_Segundo_Plano(const char *llave, const char *busqueda, gint64 antes, int n,
                             Al_Hallar_Lineas al_hallar, gpointer datos);
// Ends the search under way, if any.
void Cancelar_Busqueda();
// Ends the search under way and lets go of the file (the next search opens it again).
void Soltar_Busqueda();
