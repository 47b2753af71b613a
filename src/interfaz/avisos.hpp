// Attention beyond the iconified window: the main window's urgency hint and a desktop notification
// through the session's notification service, for a text that named the user while the window is
// not the active one, and for a file received meanwhile.
#pragma once

#include <gtk/gtk.h>

constexpr int MAX_CARACTERES_AVISO = 200;  // of the notification's body, before the ellipsis

// Ties the urgency hint to `ventana` (cleared when it becomes active). The session bus is not
// touched until the first notification is due.
void Iniciar_Avisos(GtkWidget *ventana);
// Stops watching the service and lets go of the notification; the window keeps its hint. The module
// is then as at the start: a later mention starts anew.
void Terminar_Avisos();

// A text from the peer `nick` named the user: when the window is not active (or is iconified), sets
// its urgency hint and shows "<nick>: text" as the one notification of this program, replacing the
// one shown before. Without a notification service nothing is shown, and the first time that
// happens one line goes to standard output.
void Avisar_Mencion(const char *nick, const char *texto);

// A file was received: as a mention, with "Parlox: recibido <nombre>" (the name in display form).
void Avisar_Archivo(const char *nombre);

// The notification's body: "<nick>: text" in display form, cut to MAX_CARACTERES_AVISO characters
// with an ellipsis after them. A newly allocated string (g_free it).
char *Cuerpo_Aviso(const char *nick, const char *texto);
// The body for a received file: "recibido <nombre>", cut the same way.
char *Cuerpo_Aviso_Archivo(const char *nombre);
