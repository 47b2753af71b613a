/*
 * Builds the main window: a menu bar, the conversation and the typing line in the left pane, the
 * buttons and the peer list in the right one. create_Ventana_Principal makes the widgets from the
 * outside in, connects their signals, then files them by name in the window through Registrar, so
 * that other code can find them from the window. The helpers show each child as it is made, and
 * the window itself is returned hidden for its caller to show.
 */
#include "interface.hpp"

#include <initializer_list>
#include <utility>

#include "callbacks.hpp"
#include "support.hpp"

using Registro = std::initializer_list<std::pair<GtkWidget *, const char *>>;

// Fills the window's registry: the toplevel without a reference, every child with one that the
// window drops when it is destroyed.
static void Registrar(GtkWidget *ventana, const char *nombre_ventana, Registro hijos)
{
    // A window holding a reference on itself would never reach a count of zero, and the references
    // on its children, dropped when it is finalized, would never go either.
    g_object_set_data(G_OBJECT(ventana), nombre_ventana, ventana);
    // The name is the key: a second widget under the same name would replace the first and drop
    // the reference on it, so names must differ within a window.
    for (const auto &[widget, nombre] : hijos)
        g_object_set_data_full(G_OBJECT(ventana), nombre, g_object_ref(widget), g_object_unref);
}

// Hands the widget back so that creating, showing and storing fit in one expression.
static GtkWidget *Mostrar(GtkWidget *widget)
{
    gtk_widget_show(widget);
    return widget;
}

// Returns the child, not the box, so the caller can go on filling it. Children stand in the order
// of the calls.
static GtkWidget *Empaquetar(GtkWidget *caja, GtkWidget *hijo, gboolean expand, gboolean fill, guint padding)
{
    gtk_box_pack_start(GTK_BOX(caja), Mostrar(hijo), expand, fill, padding);
    return hijo;
}

// The face every labelled button carries: a centred stock icon and a label side by side.
struct Cara_Boton {
    GtkWidget *alineacion, *caja, *imagen, *etiqueta;
};

// Nests an alignment, a box, then the icon and the label inside the button. A button holds a
// single child, so it must be empty when it comes here.
static Cara_Boton Crear_Cara(GtkWidget *boton, const char *stock, const char *texto)
{
    Cara_Boton cara;
    // With both scales at 0 the face keeps its own size, and 0.5 splits the spare room evenly: a
    // face 60 pixels wide in 100 gets 20 on each side.
    cara.alineacion = Mostrar(gtk_alignment_new(0.5, 0.5, 0, 0));
    gtk_container_add(GTK_CONTAINER(boton), cara.alineacion);
    cara.caja = Mostrar(gtk_hbox_new(FALSE, 2));
    gtk_container_add(GTK_CONTAINER(cara.alineacion), cara.caja);
    cara.imagen = Empaquetar(cara.caja, gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON), FALSE, FALSE, 0);
    cara.etiqueta = Empaquetar(cara.caja, gtk_label_new_with_mnemonic(texto), FALSE, FALSE, 0);
    return cara;
}

GtkWidget *create_Ventana_Principal()
{
    // Made before the menus because the quit item is built with it; its shortcut works once the
    // window carries the group, at the end.
    GtkAccelGroup *accel_group = gtk_accel_group_new();

    GtkWidget *Ventana_Principal = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(Ventana_Principal), "Parlox");
    gtk_window_set_position(GTK_WINDOW(Ventana_Principal), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(Ventana_Principal), 500, 400);

    GtkWidget *hpaned1 = Mostrar(gtk_hpaned_new());
    gtk_container_add(GTK_CONTAINER(Ventana_Principal), hpaned1);
    // Of the default 500 pixels the left pane starts with 347, and the right one gets the other
    // 153 less the handle.
    gtk_paned_set_position(GTK_PANED(hpaned1), 347);

    GtkWidget *vbox2 = Mostrar(gtk_vbox_new(FALSE, 0));
    // With resize FALSE here and TRUE for the right pane, a change of width goes to the right: in
    // a window widened to 600 pixels the left pane is still 347.
    gtk_paned_pack1(GTK_PANED(hpaned1), vbox2, FALSE, TRUE);

    GtkWidget *vbox12 = Empaquetar(vbox2, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *menubar1 = Empaquetar(vbox12, gtk_menu_bar_new(), FALSE, FALSE, 0);

    GtkWidget *menu_acciones = Mostrar(gtk_menu_item_new_with_mnemonic("Acciones"));
    gtk_container_add(GTK_CONTAINER(menubar1), menu_acciones);
    // Not shown here: GTK shows a submenu when its item opens it.
    GtkWidget *menu_acciones_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(menu_acciones), menu_acciones_menu);
    GtkWidget *menu_salir = Mostrar(gtk_image_menu_item_new_from_stock("gtk-quit", accel_group));
    gtk_container_add(GTK_CONTAINER(menu_acciones_menu), menu_salir);

    GtkWidget *menu_modos = Mostrar(gtk_menu_item_new_with_mnemonic("Modos"));
    gtk_container_add(GTK_CONTAINER(menubar1), menu_modos);
    GtkWidget *menu_modos_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(menu_modos), menu_modos_menu);
    GtkWidget *menu_normal = Mostrar(gtk_radio_menu_item_new_with_mnemonic(NULL, "Normal"));
    // Sharing this list is what makes the two modes exclude each other. Its head changes when an
    // item joins, so a third item would have to read the group again instead of reusing this
    // pointer.
    GSList *grupo_modos = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(menu_normal));
    gtk_container_add(GTK_CONTAINER(menu_modos_menu), menu_normal);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(menu_normal), TRUE);
    GtkWidget *modo_fuera = Mostrar(gtk_radio_menu_item_new_with_mnemonic(grupo_modos, "Fuera"));
    gtk_container_add(GTK_CONTAINER(menu_modos_menu), modo_fuera);

    GtkWidget *scroll_conversacion = Empaquetar(vbox12, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_SHADOW_ETCHED_IN);
    // Puts the text at the bottom left of its bars, so the horizontal bar lies above it and the
    // vertical one on the right. It does not scroll to the newest line.
    gtk_scrolled_window_set_placement(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_CORNER_BOTTOM_LEFT);

    // The viewport does the scrolling, not the text view, which is laid out at its full height; to
    // move the conversation, use the adjustments of scroll_conversacion.
    GtkWidget *viewport1 = Mostrar(gtk_viewport_new(NULL, NULL));
    gtk_container_add(GTK_CONTAINER(scroll_conversacion), viewport1);

    GtkWidget *Texto_conversacion = Mostrar(gtk_text_view_new());
    gtk_container_add(GTK_CONTAINER(viewport1), Texto_conversacion);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(Texto_conversacion), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(Texto_conversacion), GTK_WRAP_WORD);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(Texto_conversacion), FALSE);

    GtkWidget *Text_buffer_usuario = Empaquetar(vbox2, gtk_entry_new(), FALSE, FALSE, 0);
    // One typed line always fits a single send and a single receive on the other end.
    gtk_entry_set_max_length(GTK_ENTRY(Text_buffer_usuario), 255);

    GtkWidget *vbox4 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_paned_pack2(GTK_PANED(hpaned1), vbox4, TRUE, TRUE);

    GtkWidget *vbox7 = Empaquetar(vbox4, gtk_vbox_new(FALSE, 0), FALSE, FALSE, 4);
    GtkWidget *boton_acerca_de = Empaquetar(vbox7, gtk_button_new(), FALSE, FALSE, 0);
    GtkWidget *image5 = Mostrar(create_pixmap(Ventana_Principal, NULL));
    gtk_container_add(GTK_CONTAINER(boton_acerca_de), image5);

    GtkWidget *boton_preferencias = Empaquetar(vbox7, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton preferencias = Crear_Cara(boton_preferencias, "gtk-preferences", "Preferencias");

    GtkWidget *vbox1 = Empaquetar(vbox4, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *scrolledwindow1 = Empaquetar(vbox1, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolledwindow1), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolledwindow1), GTK_SHADOW_IN);

    // Has neither a model nor columns when this function returns. It is registered as
    // "ListaPeers", so a lookup under the variable's name finds nothing.
    GtkWidget *Lista = Mostrar(gtk_tree_view_new());
    gtk_container_add(GTK_CONTAINER(scrolledwindow1), Lista);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(Lista), FALSE);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(Lista), TRUE);

    GtkWidget *Boton_anhadir_peer = Empaquetar(vbox1, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton anhadir = Crear_Cara(Boton_anhadir_peer, "gtk-add", "Añadir Peer");
    GtkWidget *Boton_eliminar_peer = Empaquetar(vbox1, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton eliminar = Crear_Cara(Boton_eliminar_peer, "gtk-delete", "Eliminar peer");

    g_signal_connect(Ventana_Principal, "show", G_CALLBACK(Ventana_Principal_show), NULL);
    g_signal_connect(Ventana_Principal, "window_state_event", G_CALLBACK(Ventana_Principal_window_state_event),
                     NULL);
    g_signal_connect(Ventana_Principal, "delete_event", G_CALLBACK(Ventana_Principal_delete_event), NULL);
    g_signal_connect(menu_salir, "activate", G_CALLBACK(salir_activate), NULL);
    // Choosing one radio item also activates the one being left, so a switch either way runs both
    // mode handlers.
    g_signal_connect(menu_normal, "activate", G_CALLBACK(menu_normal_activate), NULL);
    g_signal_connect(modo_fuera, "activate", G_CALLBACK(modo_fuera_activate), NULL);
    g_signal_connect(Texto_conversacion, "show", G_CALLBACK(Texto_conversacion_show), NULL);
    // By the release the entry has already taken in the key press, so its text is up to date when
    // the handler runs.
    g_signal_connect(Text_buffer_usuario, "key_release_event", G_CALLBACK(Text_buffer_usuario_key_releace_event),
                     NULL);
    g_signal_connect(boton_acerca_de, "clicked", G_CALLBACK(boton_acerca_de_clicked), NULL);
    g_signal_connect(boton_preferencias, "clicked", G_CALLBACK(boton_preferencias_clicked), NULL);
    g_signal_connect(Boton_anhadir_peer, "clicked", G_CALLBACK(Boton_anhadir_peer_clicked), NULL);
    g_signal_connect(Boton_eliminar_peer, "clicked", G_CALLBACK(Boton_eliminar_peer_clicked), NULL);

    // The strings are lookup keys and need not match the variables: the label of the preferences
    // button is "label11". A changed key still compiles, and a lookup under the old one fails only
    // at run time.
    Registrar(Ventana_Principal, "Ventana_Principal",
              {{hpaned1, "hpaned1"},
               {vbox2, "vbox2"},
               {vbox12, "vbox12"},
               {menubar1, "menubar1"},
               {menu_acciones, "menu_acciones"},
               {menu_acciones_menu, "menu_acciones_menu"},
               {menu_salir, "menu_salir"},
               {menu_modos, "menu_modos"},
               {menu_modos_menu, "menu_modos_menu"},
               {menu_normal, "menu_normal"},
               {modo_fuera, "modo_fuera"},
               {scroll_conversacion, "scroll_conversacion"},
               {viewport1, "viewport1"},
               {Texto_conversacion, "Texto_conversacion"},
               {Text_buffer_usuario, "Text_buffer_usuario"},
               {vbox4, "vbox4"},
               {vbox7, "vbox7"},
               {boton_acerca_de, "boton_acerca_de"},
               {image5, "image5"},
               {boton_preferencias, "boton_preferencias"},
               {preferencias.alineacion, "alignment6"},
               {preferencias.caja, "hbox8"},
               {preferencias.imagen, "image9"},
               {preferencias.etiqueta, "label11"},
               {vbox1, "vbox1"},
               {scrolledwindow1, "scrolledwindow1"},
               {Lista, "ListaPeers"},
               {Boton_anhadir_peer, "Boton_anhadir_peer"},
               {anhadir.alineacion, "alignment1"},
               {anhadir.caja, "hbox1"},
               {anhadir.imagen, "image1"},
               {anhadir.etiqueta, "label1"},
               {Boton_eliminar_peer, "Boton_eliminar_peer"},
               {eliminar.alineacion, "alignment2"},
               {eliminar.caja, "hbox2"},
               {eliminar.imagen, "image2"},
               {eliminar.etiqueta, "label2"}});

    gtk_window_add_accel_group(GTK_WINDOW(Ventana_Principal), accel_group);
    return Ventana_Principal;
}

// ---- Secondary windows (stand-ins until their builders land) ----

GtkWidget *create_ventana_agenda() { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }
GtkWidget *create_ventana_anhadir() { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }
GtkWidget *create_ventana_preferencias() { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }
GtkWidget *create_Acerca_de() { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }
