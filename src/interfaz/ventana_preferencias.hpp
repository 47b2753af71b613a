// The window "Preferencias": the nick, the time-outs, the network switches, the group key and the
// history, read from the settings when it opens and put in use by "Aceptar".
#pragma once

#include <gtk/gtk.h>

extern int estado_ventana_preferencias;  // 1 while the window is open
extern GtkWidget *ventana_preferencias;

// Returns the window not yet shown, every child shown and registered.
GtkWidget *create_ventana_preferencias();

// Opens the window, or raises it when it is open.
void boton_preferencias_clicked(GtkButton *button, gpointer user_data);
