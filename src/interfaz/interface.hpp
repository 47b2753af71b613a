// Window builders: each returns its toplevel not yet shown, every child shown and registered.
#pragma once

#include <gtk/gtk.h>

GtkWidget *create_Ventana_Principal();
GtkWidget *create_ventana_agenda();
GtkWidget *create_ventana_anhadir();
GtkWidget *create_ventana_preferencias();
GtkWidget *create_Acerca_de();
