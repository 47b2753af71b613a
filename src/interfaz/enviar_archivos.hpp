// Offering files: "Acciones → Enviar archivo…" (several files, or one folder) and files or a folder
// dropped on the main window from a file manager. With a member selected in "Peers conectados" the
// user chooses whether the offer goes to everyone or to that member only; the offer itself is the
// room's, through the transfers' "ofrecer" action.
#pragma once

#include <gtk/gtk.h>

// Opens the chooser "Enviar archivo…", or raises it when it is open.
void Elegir_Archivos_Para_Enviar();
// The chooser while it is open, else NULL.
GtkWidget *Dialogo_Enviar_Archivos();

// Lets `ventana` take files and folders dropped on it ("text/uri-list" of file:// URIs).
void Aceptar_Archivos_Soltados(GtkWidget *ventana);
// The same for a widget that is a drop site of its own (a text view): a drag that carries URIs is
// taken as files, any other is left to the widget.
void Aceptar_Archivos_Soltados_En(GtkWidget *widget);
// The question "to whom" after a drop while a member was selected, while it is open, else NULL.
GtkWidget *Dialogo_Destinatario();
