// What the history hands its callers and takes from them, beneath every part of it: the length of
// an author id and of a file offer's, a remembered member of a room, and the callbacks through
// which the store reports on the main loop. The rest is in historial.hpp (the store),
// historial_lineas.hpp, historial_miembros.hpp and historial_archivos.hpp.
#pragma once

#include <glib.h>

constexpr int LONG_AUTOR_HISTORIAL = 16;  // bytes of an author id (LONG_AUTOR of the frames)
constexpr int LONG_OFERTA_HISTORIAL = 16;  // bytes of a file offer's id (LONG_ID_OFERTA)

// A member of the room linked across a router (or by hand), remembered to be called at start
// (historial_miembros.hpp: for how long, and how many).
struct Miembro_Historial {
    char ip[16];  // dotted IPv4
    guint8 autor[LONG_AUTOR_HISTORIAL];
    gint64 ultimo_enlace;  // UTC microseconds
    int apartado;          // the user put it out: never called, never let in
};

struct Identidad_Historial;  // historial.hpp
struct Archivos_Historial;   // historial_archivos.hpp

// Called on the main loop: the last LINEAS_ANTERIORES lines of the room as they were before this
// run, oldest first (a GPtrArray of Linea_Historial*, freed by the module after the call).
typedef void (*Al_Leer_Anteriores)(GPtrArray *lineas);
// Called on the main loop with a notice for the user (the history cannot be written, was set
// aside...). Each kind of notice comes once per run.
typedef void (*Al_Avisar_Historial)(const char *texto);
// Called once on the main loop after each Iniciar_Historial, with what was read for the room it
// was opened for (its lines freed by the module after the call). It comes as soon as the worker
// has opened the file and read it (tens of ms with MAX_LINEAS_IDENTIDAD lines). When the file
// cannot be made or opened, it comes at once after the first try; when it cannot be read for it by
// MS_MAX_IDENTIDAD after the start (another copy holds the lock a migration waits for), then; with
// no home directory, at the next turn of the main loop; for a later version's file, which this run
// does not write, as soon as it is opened: in those four with an author id freshly drawn for this
// run only, number 0 and no lines. Not called when the history is closed before.
typedef void (*Al_Leer_Identidad)(const Identidad_Historial *identidad);
// Called on the main loop once this installation's numbers up to `hasta` are reserved on the file
// (Reservar_Secuencias): a line may take any of them.
typedef void (*Al_Reservar)(guint64 hasta);
// Called on the main loop with what the file holds of a room asked for by Leer_Sala_Historial, as
// the identity gives it for the room of the start (no members), and the label it was asked with.
typedef void (*Al_Leer_Sala)(guint etiqueta, const Identidad_Historial *sala);
// Called on the main loop right after the identity callback with the room's remembered members
// (last linked within MIEMBRO_VIGENTE, and those put out), when the file gave them.
typedef void (*Al_Leer_Miembros)(const Miembro_Historial *miembros, int n);
// Called on the main loop with what the file holds of a room's file transfers, asked for by
// Archivos_Leer with `datos`; everything is freed by the module after the call (take references to
// the GBytes to keep them).
typedef void (*Al_Leer_Archivos)(const Archivos_Historial *archivos, gpointer datos);
