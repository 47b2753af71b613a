// The main window: its builder, and its handlers, which start the program up when it is shown,
// keep it going with a tick, show the conversation and send what the user types.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

extern int ventana_minimizada;  // 1 while the main window is iconified
extern int modo;                // 0 normal, 1 away ("Fuera")

// Returns the window not yet shown, every child shown and registered.
GtkWidget *create_Ventana_Principal();

// Every 500 ms from the window's "show": the network, the room, the open contact book, the peer
// list and the conversation.
gboolean Timeout_event(gpointer user_data);
// Longest one pass goes on showing live lines from framed links, and about how much of their text
// it shows at most; the rest show at the next idle turn. So a flood of lines never holds the
// window, the view lays out what a pass showed (in the toolkit's own idle work, which runs first)
// before the next one, and what the links read in between follows.
constexpr gint64 TURNO_VISTA_US = 20 * 1000;
constexpr std::size_t MAX_TEXTO_VISTA = 8 * 1024;
// Shows what the peers and the framed links brought since the last pass, and answers a mention.
// Framed lines are shown in passes bounded as above; a mention is answered once all the lines
// queued with it are shown.
void Refrescar_Conversacion();
