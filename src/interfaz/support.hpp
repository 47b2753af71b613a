// Widget registry lookup and empty images.
#pragma once

#include <gtk/gtk.h>

GtkWidget *lookup_widget(GtkWidget *widget, const gchar *nombre);
GtkWidget *create_pixmap(GtkWidget *widget, const gchar *fichero);
