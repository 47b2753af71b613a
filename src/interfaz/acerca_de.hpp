// The window "Acerca de Parlox": the large logo, the credit and the version.
#pragma once

#include <gtk/gtk.h>

extern int estado_ventana_acerca_de;  // 1 while the window is open
extern GtkWidget *ventana_acerca_de;

// Returns the window not yet shown, every child shown and registered.
GtkWidget *create_Acerca_de();

// Opens the window, or raises it when it is open.
void boton_acerca_de_clicked(GtkButton *button, gpointer user_data);
