/*
 * Creates, shows, packs and registers the widgets of a window in small steps that can be nested.
 * Empaquetar and Adjuntar show the child through Mostrar, while Etiqueta_Marcada and
 * Selector_Carpeta return theirs still hidden.
 */
#include "armado.hpp"

void Registrar(GtkWidget *ventana, const char *nombre_ventana, Registro hijos)
{
    g_object_set_data(G_OBJECT(ventana), nombre_ventana, ventana);
    // Setting a name again drops the reference on the widget held under it before.
    for (const auto &[widget, nombre] : hijos)
        g_object_set_data_full(G_OBJECT(ventana), nombre, g_object_ref(widget), g_object_unref);
}

GtkWidget *Mostrar(GtkWidget *widget)
{
    gtk_widget_show(widget);
    return widget;
}

GtkWidget *Empaquetar(GtkWidget *caja, GtkWidget *hijo, gboolean expand, gboolean fill, guint padding)
{
    gtk_box_pack_start(GTK_BOX(caja), Mostrar(hijo), expand, fill, padding);
    return hijo;
}

void Nombrar(GtkWidget *widget, const char *nombre)
{
    // The accessible object belongs to the widget, so it is not released here.
    atk_object_set_name(gtk_widget_get_accessible(widget), nombre);
}

Cara_Boton Crear_Cara(GtkWidget *boton, const char *stock, const char *texto)
{
    Cara_Boton cara;
    cara.alineacion = Mostrar(gtk_alignment_new(0.5, 0.5, 0, 0));
    // The button must have no child yet, since it can hold only one.
    gtk_container_add(GTK_CONTAINER(boton), cara.alineacion);
    cara.caja = Mostrar(gtk_hbox_new(FALSE, 2));
    gtk_container_add(GTK_CONTAINER(cara.alineacion), cara.caja);
    cara.imagen = Empaquetar(cara.caja, gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON), FALSE, FALSE, 0);
    cara.etiqueta = Empaquetar(cara.caja, gtk_label_new_with_mnemonic(texto), FALSE, FALSE, 0);
    return cara;
}

GtkWidget *Boton_Con_Borde(GtkWidget *caja, guint borde)
{
    GtkWidget *boton = Empaquetar(caja, gtk_button_new(), FALSE, FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(boton), borde);
    return boton;
}

GtkWidget *Etiqueta_Marcada(const char *marcado)
{
    GtkWidget *etiqueta = gtk_label_new(marcado);
    // The text is now parsed as Pango markup, so a literal & or < in it must come escaped.
    gtk_label_set_use_markup(GTK_LABEL(etiqueta), TRUE);
    return etiqueta;
}

GtkWidget *Adjuntar(GtkWidget *tabla, GtkWidget *hijo, guint izquierda, guint arriba, GtkAttachOptions opciones_x,
                    GtkAttachOptions opciones_y, guint relleno_x, guint relleno_y)
{
    // The table wants edges, not cells: column 1, row 2 becomes 1 to 2 across and 2 to 3 down.
    gtk_table_attach(GTK_TABLE(tabla), Mostrar(hijo), izquierda, izquierda + 1, arriba, arriba + 1, opciones_x,
                     opciones_y, relleno_x, relleno_y);
    return hijo;
}

GtkWidget *Selector_Carpeta(GtkWidget *padre, const char *titulo, const char *aceptar, const char *inicial)
{
    GtkWidget *dialogo = gtk_file_chooser_dialog_new(titulo, GTK_WINDOW(padre), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     "Cancelar", GTK_RESPONSE_CANCEL, aceptar, GTK_RESPONSE_ACCEPT, NULL);
    // Without this the chooser would stay open after its parent is destroyed.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialogo), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialogo), inicial);
    return dialogo;
}
