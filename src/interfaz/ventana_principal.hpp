// The main window: its builder, and its handlers, which start the program up when it is shown,
// keep it going with a tick, show the conversation and send what the user types.
#pragma once

#include <gtk/gtk.h>

extern int ventana_minimizada;  // 1 while the main window is iconified
extern int modo;                // 0 normal, 1 away ("Fuera")

// Returns the window not yet shown, every child shown and registered.
GtkWidget *create_Ventana_Principal();

// Every 500 ms from the window's "show": the network, the room, the open contact book, the peer
// list and the conversation.
gboolean Timeout_event(gpointer user_data);
// Shows what the peers and the framed links brought since the last pass, and answers a mention.
// Framed lines are shown for a bounded time a pass, the rest at the next idle turn; a mention is
// answered once all the lines queued with it are shown.
void Refrescar_Conversacion();
