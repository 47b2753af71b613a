/*
 * Opens, fills and closes the "Acerca de" window. The button's handler passes the flag, the window
 * pointer and the builder to Abrir_Ventana; when the window is shown, its show handler puts the
 * logo in the empty image. There are two ways out, the window manager's close and the "Aceptar"
 * button, each with its own handler, and both work with the same flag.
 */
#include "acerca_de.hpp"

#include "armado.hpp"
#include "parlox-logo.hpp"
#include "support.hpp"
#include "ventanas.hpp"

int estado_ventana_acerca_de;
GtkWidget *ventana_acerca_de;

void boton_acerca_de_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_acerca_de, &ventana_acerca_de, create_Acerca_de, gtk_widget_show_all);
}

static void Acerca_de_show(GtkWidget *, gpointer)
{
    // Finds the image through the global and not through the signal's argument, so
    // ventana_acerca_de must already point to the window when it is shown.
    Aplicar_logo(lookup_widget(ventana_acerca_de, "image7"));
}

static gboolean Acerca_de_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    // Returning FALSE lets GTK destroy the window, so the flag is cleared here. The pointer keeps
    // its old value: the flag, not the pointer, tells whether the window is open.
    estado_ventana_acerca_de = 0;
    return FALSE;
}

static void boton_aceptar_acerca_de_clicked(GtkButton *, gpointer)
{
    // Closing from code emits no delete_event, so Acerca_de_delete_event does not run on this
    // path.
    Cerrar_Ventana(&estado_ventana_acerca_de, ventana_acerca_de);
}

// ---- The window ----

GtkWidget *create_Acerca_de()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Acerca de Parlox");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(ventana), FALSE);

    GtkWidget *vbox5 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), vbox5);
    GtkWidget *vbox6 = Empaquetar(vbox5, gtk_vbox_new(FALSE, 0), TRUE, FALSE, 0);
    // Empty until the window is shown and receives the large logo.
    GtkWidget *image7 = Empaquetar(vbox6, create_pixmap(ventana, NULL), TRUE, TRUE, 0);
    GtkWidget *vbox13 = Empaquetar(vbox6, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);

    GtkWidget *label9 = Empaquetar(
        vbox13, gtk_label_new_with_mnemonic("Programa Ideado y desarrollado por:\n<b>El equipo de Parlox</b>"),
        FALSE, FALSE, 0);
    gtk_widget_set_can_focus(label9, TRUE);
    gtk_label_set_use_markup(GTK_LABEL(label9), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(label9), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label9), TRUE);
    gtk_misc_set_padding(GTK_MISC(label9), 0, 9);
    GtkWidget *label25 = Empaquetar(vbox13, gtk_label_new("Versión 1.0.1"), FALSE, FALSE, 0);

    GtkWidget *hbox6 = Empaquetar(vbox5, gtk_hbox_new(FALSE, 0), FALSE, TRUE, 0);
    // The two separators share the spare width and so centre the button.
    GtkWidget *hseparator2 = Empaquetar(hbox6, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_aceptar_acerca_de = Boton_Con_Borde(hbox6, 13);
    // The border counts inside this height: 58 less 13 above and 13 below leaves a button 32
    // pixels high. The -1 keeps the natural width.
    gtk_widget_set_size_request(boton_aceptar_acerca_de, -1, 58);
    Cara_Boton aceptar = Crear_Cara(boton_aceptar_acerca_de, "gtk-yes", "Aceptar");
    GtkWidget *hseparator3 = Empaquetar(hbox6, gtk_hseparator_new(), TRUE, TRUE, 0);

    g_signal_connect(ventana, "show", G_CALLBACK(Acerca_de_show), NULL);
    g_signal_connect(ventana, "delete_event", G_CALLBACK(Acerca_de_delete_event), NULL);
    g_signal_connect(boton_aceptar_acerca_de, "clicked", G_CALLBACK(boton_aceptar_acerca_de_clicked), NULL);

    // "image7" is the key Acerca_de_show looks up, so the two must change together.
    Registrar(ventana, "Acerca_de",
              {{vbox5, "vbox5"},
               {vbox6, "vbox6"},
               {image7, "image7"},
               {vbox13, "vbox13"},
               {label9, "label9"},
               {label25, "label25"},
               {hbox6, "hbox6"},
               {hseparator2, "hseparator2"},
               {boton_aceptar_acerca_de, "boton_aceptar_acerca_de"},
               {aceptar.alineacion, "alignment5"},
               {aceptar.caja, "hbox7"},
               {aceptar.imagen, "image8"},
               {aceptar.etiqueta, "label10"},
               {hseparator3, "hseparator3"}});
    // The button takes the first focus: a focused selectable label would open with all its text
    // highlighted.
    gtk_widget_grab_focus(boton_aceptar_acerca_de);
    return ventana;
}
