/*
 * Builds the main window and the four secondary ones out of GTK 2 widgets. Each create_ function
 * makes its widgets, packs them, sets fixed starting values, connects the signal handlers and
 * finally stores the widgets by name in the toplevel. Those names are how other code reaches a
 * widget, as conversacion.cpp does with "Texto_conversacion" and "scroll_conversacion", so a
 * renamed string breaks its lookups without a compile error. The windows are returned hidden: the
 * caller shows them, and that runs the "show" handlers connected to them here.
 */
#include "interface.hpp"

#include <gdk/gdkkeysyms.h>

#include <initializer_list>
#include <utility>

#include "callbacks.hpp"
#include "support.hpp"
#include "vista_historial.hpp"

using Registro = std::initializer_list<std::pair<GtkWidget *, const char *>>;

// Fills the window's registry: the toplevel without a reference, every child with one that the
// window drops when it is destroyed.
static void Registrar(GtkWidget *ventana, const char *nombre_ventana, Registro hijos)
{
    // A counted reference from the window to itself would keep its count above zero for good, and
    // the children's references would then never be dropped.
    g_object_set_data(G_OBJECT(ventana), nombre_ventana, ventana);
    // The name is the key, so a name listed twice for one window would replace the earlier widget.
    // Two windows may share a name, as they do with "Texto_nombre".
    for (const auto &[widget, nombre] : hijos)
        g_object_set_data_full(G_OBJECT(ventana), nombre, g_object_ref(widget), g_object_unref);
}

// Hands its argument back so that a widget can be created, shown and stored in one expression.
// Nothing appears yet: a shown child is drawn only once its toplevel is shown too. The toplevels
// and the popup menus are therefore not passed through here.
static GtkWidget *Mostrar(GtkWidget *widget)
{
    gtk_widget_show(widget);
    return widget;
}

// Children are packed from the start of the box, so the order of the calls is the order on screen,
// top to bottom or left to right. The box takes ownership of the child; the returned pointer is
// only for further set-up and for the registry.
static GtkWidget *Empaquetar(GtkWidget *caja, GtkWidget *hijo, gboolean expand, gboolean fill, guint padding)
{
    gtk_box_pack_start(GTK_BOX(caja), Mostrar(hijo), expand, fill, padding);
    return hijo;
}

// The face every labelled button carries: a centred stock icon and a label side by side.
struct Cara_Boton {
    // Kept only so that the create_ functions can register the four parts under names of their
    // own; the button owns the widgets.
    GtkWidget *alineacion, *caja, *imagen, *etiqueta;
};

// The name a screen reader says for a widget that shows no text of its own.
static void Nombrar(GtkWidget *widget, const char *nombre)
{
    atk_object_set_name(gtk_widget_get_accessible(widget), nombre);
}

// Expects a button with no child, as gtk_button_new makes it: a button holds a single child, and
// one created with a label would already have it.
static Cara_Boton Crear_Cara(GtkWidget *boton, const char *stock, const char *texto)
{
    Cara_Boton cara;
    // The two 0.5 values centre the content and the two zeros stop it from stretching, so icon and
    // text stay together in the middle however wide the button grows.
    cara.alineacion = Mostrar(gtk_alignment_new(0.5, 0.5, 0, 0));
    gtk_container_add(GTK_CONTAINER(boton), cara.alineacion);
    cara.caja = Mostrar(gtk_hbox_new(FALSE, 2));
    gtk_container_add(GTK_CONTAINER(cara.alineacion), cara.caja);
    cara.imagen = Empaquetar(cara.caja, gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON), FALSE, FALSE, 0);
    // An underscore in the text would be taken as the mark of a shortcut letter and not shown as
    // such; none of the texts passed in this file holds one.
    cara.etiqueta = Empaquetar(cara.caja, gtk_label_new_with_mnemonic(texto), FALSE, FALSE, 0);
    return cara;
}

GtkWidget *create_Ventana_Principal()
{
    // Created first because the menu items below add their shortcuts to it. The keys work only
    // after gtk_window_add_accel_group ties the group to the window at the end.
    GtkAccelGroup *accel_group = gtk_accel_group_new();

    GtkWidget *Ventana_Principal = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(Ventana_Principal), "Parlox");
    gtk_window_set_position(GTK_WINDOW(Ventana_Principal), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(Ventana_Principal), 500, 400);

    GtkWidget *hpaned1 = Mostrar(gtk_hpaned_new());
    gtk_container_add(GTK_CONTAINER(Ventana_Principal), hpaned1);
    // Position of the divider in pixels from the left. Of the default width of 500 the
    // conversation side gets 347, and the peer side the remaining 153 less the divider itself.
    gtk_paned_set_position(GTK_PANED(hpaned1), 347);

    GtkWidget *vbox2 = Mostrar(gtk_vbox_new(FALSE, 0));
    // This side is packed with resize off and the peer side with resize on, so extra width from
    // enlarging the window goes to the peer list, while the conversation keeps its width until the
    // divider is dragged.
    gtk_paned_pack1(GTK_PANED(hpaned1), vbox2, FALSE, TRUE);

    // Menu bar and conversation share this expanding box, while the entry is packed under it
    // without expanding. Extra height thus goes to the conversation, and the entry stays one line
    // high at the bottom.
    GtkWidget *vbox12 = Empaquetar(vbox2, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *menubar1 = Empaquetar(vbox12, gtk_menu_bar_new(), FALSE, FALSE, 0);

    GtkWidget *menu_acciones = Mostrar(gtk_menu_item_new_with_mnemonic("Acciones"));
    gtk_container_add(GTK_CONTAINER(menubar1), menu_acciones);
    // Not shown here, unlike the item that opens it: a submenu is popped up by the toolkit when
    // its item is opened.
    GtkWidget *menu_acciones_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(menu_acciones), menu_acciones_menu);
    // The history's search, above the quit item, which stays last.
    GtkWidget *menu_historial = Mostrar(gtk_menu_item_new_with_mnemonic("Historial"));
    gtk_container_add(GTK_CONTAINER(menu_acciones_menu), menu_historial);
    // The key emits "activate" on the item, so Ctrl+H and a click both end in
    // menu_historial_activate. GTK_ACCEL_VISIBLE prints the shortcut beside the text.
    gtk_widget_add_accelerator(menu_historial, "activate", accel_group, GDK_h, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    // A stock item brings its own text, icon and usual shortcut, which is why it is given the
    // accelerator group.
    GtkWidget *menu_salir = Mostrar(gtk_image_menu_item_new_from_stock("gtk-quit", accel_group));
    gtk_container_add(GTK_CONTAINER(menu_acciones_menu), menu_salir);

    GtkWidget *menu_modos = Mostrar(gtk_menu_item_new_with_mnemonic("Modos"));
    gtk_container_add(GTK_CONTAINER(menubar1), menu_modos);
    GtkWidget *menu_modos_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(menu_modos), menu_modos_menu);
    GtkWidget *menu_normal = Mostrar(gtk_radio_menu_item_new_with_mnemonic(NULL, "Normal"));
    // Passing this group to the second item is what makes the two exclusive; with NULL there, as
    // for the first, both could be active together.
    GSList *grupo_modos = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(menu_normal));
    gtk_container_add(GTK_CONTAINER(menu_modos_menu), menu_normal);
    // Done before any handler is connected, so building the window does not call
    // menu_normal_activate.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(menu_normal), TRUE);
    GtkWidget *modo_fuera = Mostrar(gtk_radio_menu_item_new_with_mnemonic(grupo_modos, "Fuera"));
    gtk_container_add(GTK_CONTAINER(menu_modos_menu), modo_fuera);

    GtkWidget *scroll_conversacion = Empaquetar(vbox12, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_SHADOW_ETCHED_IN);
    // The constant names the corner the text takes, not that of the scrollbars: the vertical bar
    // ends up on the right and the horizontal one at the top.
    gtk_scrolled_window_set_placement(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_CORNER_BOTTOM_LEFT);

    // The text view scrolls by itself: inside a viewport it would be as tall as the whole
    // conversation, and every append would lay it out again from the first line.
    GtkWidget *Texto_conversacion = Mostrar(gtk_text_view_new());
    gtk_container_add(GTK_CONTAINER(scroll_conversacion), Texto_conversacion);
    // This stops typing by the user only; the code still adds lines through the text buffer.
    gtk_text_view_set_editable(GTK_TEXT_VIEW(Texto_conversacion), FALSE);
    // A word wider than the view breaks between characters, so nothing needs a horizontal scroll.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(Texto_conversacion), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(Texto_conversacion), FALSE);
    Nombrar(Texto_conversacion, "Conversación");

    // The limit of 255 set below is tied to LARGO_PALABRA_PARTIDA, which is 256. A higher limit
    // would let a typed line without spaces reach that length and be wrapped between characters.
    GtkWidget *Text_buffer_usuario = Empaquetar(vbox2, gtk_entry_new(), FALSE, FALSE, 0);
    // One typed line always fits a single send and a single receive on the other end.
    gtk_entry_set_max_length(GTK_ENTRY(Text_buffer_usuario), 255);
    Nombrar(Text_buffer_usuario, "Mensaje");

    GtkWidget *vbox4 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_paned_pack2(GTK_PANED(hpaned1), vbox4, TRUE, TRUE);

    GtkWidget *vbox7 = Empaquetar(vbox4, gtk_vbox_new(FALSE, 0), FALSE, FALSE, 4);
    GtkWidget *boton_acerca_de = Empaquetar(vbox7, gtk_button_new(), FALSE, FALSE, 0);
    // No picture is named here. The image is registered as "image5", which lets other code reach
    // it and fill it without touching the button.
    GtkWidget *image5 = Mostrar(create_pixmap(Ventana_Principal, NULL));
    gtk_container_add(GTK_CONTAINER(boton_acerca_de), image5);
    Nombrar(boton_acerca_de, "Acerca de Parlox");

    GtkWidget *boton_preferencias = Empaquetar(vbox7, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton preferencias = Crear_Cara(boton_preferencias, "gtk-preferences", "Preferencias");

    // The only expanding child of the right-hand column, so the peer list takes the height left
    // over by the buttons above it and those below it.
    GtkWidget *vbox1 = Empaquetar(vbox4, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *scrolledwindow1 = Empaquetar(vbox1, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolledwindow1), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolledwindow1), GTK_SHADOW_IN);

    // Gets neither model nor columns here, so it shows nothing until both are added. With the
    // headers off, column titles would not be seen either.
    GtkWidget *Lista = Mostrar(gtk_tree_view_new());
    gtk_container_add(GTK_CONTAINER(scrolledwindow1), Lista);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(Lista), FALSE);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(Lista), TRUE);
    Nombrar(Lista, "Peers conectados");

    GtkWidget *Boton_anhadir_peer = Empaquetar(vbox1, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton anhadir = Crear_Cara(Boton_anhadir_peer, "gtk-add", "Añadir Peer");
    GtkWidget *Boton_eliminar_peer = Empaquetar(vbox1, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton eliminar = Crear_Cara(Boton_eliminar_peer, "gtk-delete", "Eliminar peer");

    // Every handler in this function is given NULL as user data, so it has to find other widgets
    // through the registry or a global. The window itself is still hidden at this point, so its
    // "show" handler runs when the caller shows it.
    g_signal_connect(Ventana_Principal, "show", G_CALLBACK(Ventana_Principal_show), NULL);
    g_signal_connect(Ventana_Principal, "window_state_event", G_CALLBACK(Ventana_Principal_window_state_event),
                     NULL);
    g_signal_connect(Ventana_Principal, "delete_event", G_CALLBACK(Ventana_Principal_delete_event), NULL);
    g_signal_connect(menu_historial, "activate", G_CALLBACK(menu_historial_activate), NULL);
    g_signal_connect(menu_salir, "activate", G_CALLBACK(salir_activate), NULL);
    g_signal_connect(menu_normal, "activate", G_CALLBACK(menu_normal_activate), NULL);
    g_signal_connect(modo_fuera, "activate", G_CALLBACK(modo_fuera_activate), NULL);
    g_signal_connect(Texto_conversacion, "show", G_CALLBACK(Texto_conversacion_show), NULL);
    g_signal_connect(Text_buffer_usuario, "key_release_event", G_CALLBACK(Text_buffer_usuario_key_releace_event),
                     NULL);
    g_signal_connect(boton_acerca_de, "clicked", G_CALLBACK(boton_acerca_de_clicked), NULL);
    g_signal_connect(boton_preferencias, "clicked", G_CALLBACK(boton_preferencias_clicked), NULL);
    g_signal_connect(Boton_anhadir_peer, "clicked", G_CALLBACK(Boton_anhadir_peer_clicked), NULL);
    g_signal_connect(Boton_eliminar_peer, "clicked", G_CALLBACK(Boton_eliminar_peer_clicked), NULL);

    // The names need not match the variables: the tree view Lista is stored as "ListaPeers", and
    // the parts of each button face get numbered names. A new widget that other code must find
    // needs an entry here.
    Registrar(Ventana_Principal, "Ventana_Principal",
              {{hpaned1, "hpaned1"},
               {vbox2, "vbox2"},
               {vbox12, "vbox12"},
               {menubar1, "menubar1"},
               {menu_acciones, "menu_acciones"},
               {menu_acciones_menu, "menu_acciones_menu"},
               {menu_salir, "menu_salir"},
               {menu_historial, "menu_historial"},
               {menu_modos, "menu_modos"},
               {menu_modos_menu, "menu_modos_menu"},
               {menu_normal, "menu_normal"},
               {modo_fuera, "modo_fuera"},
               {scroll_conversacion, "scroll_conversacion"},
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

    // Before this call the shortcuts exist in the group but no key press in the window reaches
    // them.
    gtk_window_add_accel_group(GTK_WINDOW(Ventana_Principal), accel_group);
    return Ventana_Principal;
}

// ---- Secondary windows ----

static GtkWidget *Boton_Con_Borde(GtkWidget *caja, guint borde)
{
    // The border is room left around the button, on all four sides. The button comes back empty,
    // ready for Crear_Cara.
    GtkWidget *boton = Empaquetar(caja, gtk_button_new(), FALSE, FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(boton), borde);
    return boton;
}

// The text is parsed as Pango markup, so a literal & or < in it would have to be written as an
// entity. The label is returned unshown; Empaquetar and Adjuntar show it.
static GtkWidget *Etiqueta_Marcada(const char *marcado)
{
    GtkWidget *etiqueta = gtk_label_new(marcado);
    gtk_label_set_use_markup(GTK_LABEL(etiqueta), TRUE);
    return etiqueta;
}

// Every table child of these windows takes exactly one cell.
static GtkWidget *Adjuntar(GtkWidget *tabla, GtkWidget *hijo, guint izquierda, guint arriba,
                           GtkAttachOptions opciones_x, GtkAttachOptions opciones_y, guint relleno_x,
                           guint relleno_y)
{
    gtk_table_attach(GTK_TABLE(tabla), Mostrar(hijo), izquierda, izquierda + 1, arriba, arriba + 1, opciones_x,
                     opciones_y, relleno_x, relleno_y);
    return hijo;
}

// Neither expand, shrink nor fill: in that direction the child keeps the size it asks for. The
// cast is needed because C++ does not turn a plain 0 into an enum value.
static const GtkAttachOptions SIN_OPCIONES = (GtkAttachOptions)0;

// Stacks a title, a block with the add and delete buttons over the contact list, and a bottom row
// to connect or cancel. Only the middle block expands, so a taller window shows more contacts.
GtkWidget *create_ventana_agenda()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The -1 leaves the width to the contents. The 350 is a least height: the user can enlarge the
    // window but not shrink it below that.
    gtk_widget_set_size_request(ventana, -1, 350);
    gtk_window_set_title(GTK_WINDOW(ventana), "Agenda");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);

    GtkWidget *vbox9 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), vbox9);
    GtkWidget *label16 = Empaquetar(vbox9, Etiqueta_Marcada("<b>Agenda</b>"), FALSE, FALSE, 10);

    GtkWidget *vbox11 = Empaquetar(vbox9, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *hbox20 = Empaquetar(vbox11, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    // As the only expanding child of its row, the separator takes up the spare width and pushes
    // the buttons to the right edge. The bottom rows of this window, the add window and the
    // preferences do the same.
    GtkWidget *hseparator9 = Empaquetar(hbox20, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_anhadir_contacto = Boton_Con_Borde(hbox20, 10);
    Cara_Boton anhadir = Crear_Cara(boton_anhadir_contacto, "gtk-add", "Añadir");
    GtkWidget *boton_eliminar_contacto = Boton_Con_Borde(hbox20, 10);
    Cara_Boton eliminar = Crear_Cara(boton_eliminar_contacto, "gtk-delete", "Eliminar");

    GtkWidget *scrolledwindow2 = Empaquetar(vbox11, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(scrolledwindow2), 10);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolledwindow2), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolledwindow2), GTK_SHADOW_IN);
    // Like the peer list, it starts without model or columns, so the contacts have to be put in
    // after the window is built.
    GtkWidget *lista_agenda = Mostrar(gtk_tree_view_new());
    gtk_container_add(GTK_CONTAINER(scrolledwindow2), lista_agenda);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(lista_agenda), FALSE);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(lista_agenda), TRUE);
    Nombrar(lista_agenda, "Contactos");

    GtkWidget *hbox10 = Empaquetar(vbox9, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    GtkWidget *hseparator5 = Empaquetar(hbox10, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_conectar = Boton_Con_Borde(hbox10, 10);
    Cara_Boton conectar = Crear_Cara(boton_conectar, "gtk-network", "Conectar");
    GtkWidget *boton_cancelar_agenda = Boton_Con_Borde(hbox10, 10);
    Cara_Boton cancelar = Crear_Cara(boton_cancelar_agenda, "gtk-cancel", "Cancelar");

    // Runs each time the window goes from hidden to shown, not just the first time.
    g_signal_connect(ventana, "show", G_CALLBACK(ventana_agenda_show), NULL);
    // If this handler let the default go on, the frame's close button would destroy the window and
    // its registry, and showing it again would need a new one.
    g_signal_connect(ventana, "delete_event", G_CALLBACK(ventana_agenda_delete_event), NULL);
    g_signal_connect(boton_anhadir_contacto, "clicked", G_CALLBACK(boton_anhadir_contacto_clicked), NULL);
    g_signal_connect(boton_eliminar_contacto, "clicked", G_CALLBACK(boton_eliminar_contacto_clicked), NULL);
    g_signal_connect(boton_conectar, "clicked", G_CALLBACK(boton_conectar_clicked), NULL);
    g_signal_connect(boton_cancelar_agenda, "clicked", G_CALLBACK(boton_cancelar_agenda_clicked), NULL);

    Registrar(ventana, "ventana_agenda",
              {{vbox9, "vbox9"},
               {label16, "label16"},
               {vbox11, "vbox11"},
               {hbox20, "hbox20"},
               {hseparator9, "hseparator9"},
               {boton_anhadir_contacto, "boton_anhadir_contacto"},
               {anhadir.alineacion, "alignment9"},
               {anhadir.caja, "hbox13"},
               {anhadir.imagen, "image12"},
               {anhadir.etiqueta, "label19"},
               {boton_eliminar_contacto, "boton_eliminar_contacto"},
               {eliminar.alineacion, "alignment14"},
               {eliminar.caja, "hbox21"},
               {eliminar.imagen, "image17"},
               {eliminar.etiqueta, "label24"},
               {scrolledwindow2, "scrolledwindow2"},
               {lista_agenda, "lista_agenda"},
               {hbox10, "hbox10"},
               {hseparator5, "hseparator5"},
               {boton_conectar, "boton_conectar"},
               {conectar.alineacion, "alignment8"},
               {conectar.caja, "hbox12"},
               {conectar.imagen, "image11"},
               {conectar.etiqueta, "label18"},
               {boton_cancelar_agenda, "boton_cancelar_agenda"},
               {cancelar.alineacion, "alignment7"},
               {cancelar.caja, "hbox11"},
               {cancelar.imagen, "image10"},
               {cancelar.etiqueta, "label17"}});
    return ventana;
}

// Two labelled entries over a row of buttons. Nothing here checks what is typed; the accept
// handler has to read both entries by their registered names.
GtkWidget *create_ventana_anhadir()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Añadir Peer");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    // A window that cannot be resized takes exactly the size its contents ask for, so it follows
    // any change in the texts.
    gtk_window_set_resizable(GTK_WINDOW(ventana), FALSE);

    GtkWidget *vbox3 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), vbox3);
    GtkWidget *label5 = Empaquetar(vbox3, Etiqueta_Marcada("<b><i>Añadir nuevo Peer</i></b>"), FALSE, FALSE, 0);

    GtkWidget *table2 = Empaquetar(vbox3, gtk_table_new(2, 2, FALSE), TRUE, TRUE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(table2), 14);
    GtkWidget *label3 = Adjuntar(table2, Etiqueta_Marcada("<b>IP:</b>"), 0, 0, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_label_set_justify(GTK_LABEL(label3), GTK_JUSTIFY_RIGHT);
    // This is what places the label at the left of its cell, centred in height. The justification
    // set above it only matters between the lines of a text with several, and this one has one.
    gtk_misc_set_alignment(GTK_MISC(label3), 0, 0.5);
    GtkWidget *label4 = Adjuntar(table2, Etiqueta_Marcada("<b>Nick:</b>"), 0, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_label_set_justify(GTK_LABEL(label4), GTK_JUSTIFY_CENTER);
    gtk_misc_set_alignment(GTK_MISC(label4), 0, 0.5);
    // The entries take the spare width, while the label column stays as wide as its longest label.
    // Combining two options with | gives an int in C++, so the cast back is required.
    GtkWidget *Texto_IP =
        Adjuntar(table2, gtk_entry_new(), 1, 0, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), SIN_OPCIONES, 0, 0);
    GtkWidget *Texto_nombre =
        Adjuntar(table2, gtk_entry_new(), 1, 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), SIN_OPCIONES, 0, 0);
    // The labels beside the entries are separate widgets not tied to them, so each entry is given
    // its name explicitly.
    Nombrar(Texto_IP, "IP");
    Nombrar(Texto_nombre, "Nick");

    GtkWidget *hbox3 = Empaquetar(vbox3, gtk_hbox_new(FALSE, 0), TRUE, TRUE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(hbox3), 6);
    GtkWidget *hseparator1 = Empaquetar(hbox3, gtk_hseparator_new(), TRUE, TRUE, 0);
    // The padding of 6 falls on both sides of the button and is what separates it from the accept
    // button packed after it.
    GtkWidget *Boton_cancelar = Empaquetar(hbox3, gtk_button_new(), FALSE, FALSE, 6);
    Cara_Boton cancelar = Crear_Cara(Boton_cancelar, "gtk-cancel", "Cancelar");
    GtkWidget *Boton_aceptar = Empaquetar(hbox3, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton aceptar = Crear_Cara(Boton_aceptar, "gtk-add", "Aceptar");

    g_signal_connect(ventana, "delete_event", G_CALLBACK(ventana_anhadir_delete_event), NULL);
    g_signal_connect(Boton_cancelar, "clicked", G_CALLBACK(Boton_cancelar_clicked), NULL);
    g_signal_connect(Boton_aceptar, "clicked", G_CALLBACK(Boton_aceptar_clicked), NULL);

    Registrar(ventana, "ventana_anhadir",
              {{vbox3, "vbox3"},
               {label5, "label5"},
               {table2, "table2"},
               {label3, "label3"},
               {label4, "label4"},
               {Texto_IP, "Texto_IP"},
               {Texto_nombre, "Texto_nombre"},
               {hbox3, "hbox3"},
               {hseparator1, "hseparator1"},
               {Boton_cancelar, "Boton_cancelar"},
               {cancelar.alineacion, "alignment3"},
               {cancelar.caja, "hbox4"},
               {cancelar.imagen, "image3"},
               {cancelar.etiqueta, "label6"},
               {Boton_aceptar, "Boton_aceptar"},
               {aceptar.alineacion, "alignment4"},
               {aceptar.caja, "hbox5"},
               {aceptar.imagen, "image4"},
               {aceptar.etiqueta, "label7"}});
    return ventana;
}

// Lays the settings out in one table, with captions in column 0 and controls in column 1. Only
// fixed starting values are set here, such as the computer's name chosen and the key masked;
// stored settings are not read in this function.
GtkWidget *create_ventana_preferencias()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Preferencias");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(ventana), FALSE);

    GtkWidget *vbox8 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), vbox8);
    GtkWidget *label15 = Empaquetar(vbox8, Etiqueta_Marcada("<b>PREFERENCIAS</b>"), FALSE, FALSE, 10);

    GtkWidget *frame1 = Empaquetar(vbox8, gtk_frame_new(NULL), FALSE, FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(frame1), 10);
    GtkWidget *label12 = Mostrar(gtk_label_new("General"));
    gtk_frame_set_label_widget(GTK_FRAME(frame1), label12);

    // Five rows are asked for, but a table grows when a child is attached beyond its edge. The
    // last one goes into row 12, so it ends with 13 rows; a new setting only needs the next row
    // number.
    GtkWidget *table3 = Mostrar(gtk_table_new(5, 2, FALSE));
    gtk_container_add(GTK_CONTAINER(frame1), table3);
    gtk_container_set_border_width(GTK_CONTAINER(table3), 5);

    GtkWidget *label14 = Adjuntar(table3, gtk_label_new("Nombre de red:"), 0, 0, GTK_FILL, SIN_OPCIONES, 5, 5);
    gtk_misc_set_alignment(GTK_MISC(label14), 0, 0.5);

    GtkWidget *Usar_hostname = Adjuntar(table3, gtk_radio_button_new_with_mnemonic(NULL, "Usar nombre del Equipo."),
                                        1, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    // Puts the button in a group of its own. The group is read on the next line, after this call,
    // because the second button must join the list that is then in force.
    gtk_radio_button_set_group(GTK_RADIO_BUTTON(Usar_hostname), NULL);
    GSList *grupo_nombre = gtk_radio_button_get_group(GTK_RADIO_BUTTON(Usar_hostname));
    // Comes before "toggled" is connected, so Usar_hostname_toggled does not run while the window
    // is being built.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Usar_hostname), TRUE);

    // One cell holds both the second radio button and, on a line under it, the entry for the name,
    // so the two stay together as the table changes.
    GtkWidget *vbox10 = Adjuntar(table3, gtk_vbox_new(FALSE, 0), 1, 2, GTK_FILL,
                                 (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), 0, 0);
    GtkWidget *usar_npersonal =
        Empaquetar(vbox10, gtk_radio_button_new_with_mnemonic(NULL, "Nombre Personalizado."), FALSE, FALSE, 0);
    // Joining the group leaves this button inactive.
    gtk_radio_button_set_group(GTK_RADIO_BUTTON(usar_npersonal), grupo_nombre);
    GtkWidget *hbox19 = Empaquetar(vbox10, gtk_hbox_new(FALSE, 0), TRUE, TRUE, 0);
    // Indents the entry under its radio button.
    GtkWidget *hseparator8 = Empaquetar(hbox19, gtk_hseparator_new(), TRUE, TRUE, 24);
    GtkWidget *Texto_nombre = Empaquetar(hbox19, gtk_entry_new(), TRUE, TRUE, 0);
    Nombrar(Texto_nombre, "Nombre Personalizado");

    GtkWidget *label26 =
        Adjuntar(table3, gtk_label_new("Timeout de \nconexiones entrantes:"), 0, 3, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_misc_set_alignment(GTK_MISC(label26), 0, 0.5);
    GtkWidget *hbox22 = Adjuntar(table3, gtk_hbox_new(FALSE, 0), 1, 3, (GtkAttachOptions)(GTK_SHRINK | GTK_FILL),
                                 GTK_FILL, 0, 0);
    GtkWidget *Texto_timeout_in = Empaquetar(hbox22, gtk_entry_new(), FALSE, FALSE, 0);
    // Sets the visible width only: a number of more than five digits can still be typed and
    // scrolls inside the entry.
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_timeout_in), 5);
    Nombrar(Texto_timeout_in, "Timeout de conexiones entrantes");
    GtkWidget *label27 = Empaquetar(hbox22, gtk_label_new("ms"), FALSE, FALSE, 0);

    GtkWidget *label28 =
        Adjuntar(table3, gtk_label_new("Timeout de\nconexiones salientes:"), 0, 4, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_misc_set_alignment(GTK_MISC(label28), 0, 0.5);
    // The box keeps the entry and its "ms" side by side in a single cell. The same arrangement
    // serves the row above.
    GtkWidget *hbox23 = Adjuntar(table3, gtk_hbox_new(FALSE, 0), 1, 4, GTK_FILL, GTK_FILL, 0, 0);
    GtkWidget *Texto_timeout_out = Empaquetar(hbox23, gtk_entry_new(), FALSE, FALSE, 0);
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_timeout_out), 5);
    Nombrar(Texto_timeout_out, "Timeout de conexiones salientes");
    GtkWidget *label29 = Empaquetar(hbox23, gtk_label_new("ms"), FALSE, FALSE, 0);
    // A row of its own under the time-outs; the table grows by it.
    GtkWidget *Descubrir_red = Adjuntar(table3, gtk_check_button_new(), 1, 5, GTK_FILL, SIN_OPCIONES, 0, 0);
    // The text is a label of its own inside the check button, which was made without one, so it
    // can be registered and reached separately. The other check buttons in this table are built
    // the same way.
    GtkWidget *label30 = Mostrar(gtk_label_new("Encontrar a los demás en la red"));
    gtk_container_add(GTK_CONTAINER(Descubrir_red), label30);
    // Under it, and only of use with it on.
    GtkWidget *Unirse_red = Adjuntar(table3, gtk_check_button_new(), 1, 6, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label31 = Mostrar(gtk_label_new("Unirse a la conversación de la red"));
    gtk_container_add(GTK_CONTAINER(Unirse_red), label31);
    // The group key: its own rows under the network checks.
    GtkWidget *label32 = Adjuntar(table3, gtk_label_new("Clave del grupo:"), 0, 7, GTK_FILL, SIN_OPCIONES, 0, 5);
    gtk_misc_set_alignment(GTK_MISC(label32), 0, 0.5);
    GtkWidget *hbox24 = Adjuntar(table3, gtk_hbox_new(FALSE, 5), 1, 7, GTK_FILL, GTK_FILL, 0, 5);
    GtkWidget *Texto_clave = Empaquetar(hbox24, gtk_entry_new(), FALSE, FALSE, 0);
    // Masks only what is drawn; reading the entry still gives the real key. Mostrar_clave starts
    // unticked, which agrees with this.
    gtk_entry_set_visibility(GTK_ENTRY(Texto_clave), FALSE);
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_clave), 17);
    Nombrar(Texto_clave, "Clave del grupo");
    // Shares the key's cell, 5 pixels to its right, that being the spacing given to the box. Its
    // handler has to look up "Texto_clave" to change the entry, since it receives only the button.
    GtkWidget *boton_generar_clave = Empaquetar(hbox24, gtk_button_new(), FALSE, FALSE, 0);
    GtkWidget *label33 = Mostrar(gtk_label_new("Generar"));
    gtk_container_add(GTK_CONTAINER(boton_generar_clave), label33);
    Nombrar(boton_generar_clave, "Generar");
    GtkWidget *Mostrar_clave = Adjuntar(table3, gtk_check_button_new(), 1, 8, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label34 = Mostrar(gtk_label_new("Mostrar la clave"));
    gtk_container_add(GTK_CONTAINER(Mostrar_clave), label34);
    Nombrar(Mostrar_clave, "Mostrar la clave");
    // Hidden when the window shows a key of the user's own.
    GtkWidget *label35 = Adjuntar(table3, gtk_label_new("Con la clave de fábrica, cualquiera que use Parlox puede unirse."),
                                  1, 9, GTK_FILL, SIN_OPCIONES, 0, 0);
    // The warning is shown from the start, as Adjuntar shows what it attaches, so hiding it is up
    // to other code, through the name "label35".
    gtk_misc_set_alignment(GTK_MISC(label35), 0, 0.5);
    GtkWidget *Solo_cifradas = Adjuntar(table3, gtk_check_button_new(), 1, 10, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label36 = Mostrar(gtk_label_new("Solo conexiones cifradas"));
    gtk_container_add(GTK_CONTAINER(Solo_cifradas), label36);
    Nombrar(Solo_cifradas, "Solo conexiones cifradas");
    // The history: kept or not, and deleted after a confirmation.
    GtkWidget *Guardar_conversacion = Adjuntar(table3, gtk_check_button_new(), 1, 11, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label37 = Mostrar(gtk_label_new("Guardar la conversación"));
    gtk_container_add(GTK_CONTAINER(Guardar_conversacion), label37);
    Nombrar(Guardar_conversacion, "Guardar la conversación");
    // The cell fills its child, which would stretch a button placed there directly. Inside this
    // box, packed without expanding, it keeps its natural width.
    GtkWidget *hbox25 = Adjuntar(table3, gtk_hbox_new(FALSE, 0), 1, 12, GTK_FILL, GTK_FILL, 0, 0);
    GtkWidget *boton_borrar_historial = Empaquetar(hbox25, gtk_button_new(), FALSE, FALSE, 0);
    GtkWidget *label38 = Mostrar(gtk_label_new("Borrar historial"));
    gtk_container_add(GTK_CONTAINER(boton_borrar_historial), label38);
    Nombrar(boton_borrar_historial, "Borrar historial");

    GtkWidget *hbox14 = Empaquetar(vbox8, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    GtkWidget *hseparator4 = Empaquetar(hbox14, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_aceptar_preferencias = Boton_Con_Borde(hbox14, 10);
    Cara_Boton aceptar = Crear_Cara(boton_aceptar_preferencias, "gtk-yes", "Aceptar");
    GtkWidget *boton_cerrar_preferencias = Boton_Con_Borde(hbox14, 10);
    Cara_Boton cerrar = Crear_Cara(boton_cerrar_preferencias, "gtk-close", "Cerrar");

    // No "delete_event" handler: the frame's close destroys the window, and "destroy" clears the flag.
    g_signal_connect(ventana, "destroy", G_CALLBACK(ventana_preferencias_destroy), NULL);
    // Connected while the window is still hidden, so it is called on the first showing as well. By
    // then every widget is in the registry and can be looked up.
    g_signal_connect(ventana, "show", G_CALLBACK(ventana_preferencias_show), NULL);
    g_signal_connect(Usar_hostname, "toggled", G_CALLBACK(Usar_hostname_toggled), NULL);
    // The joining, encrypted-only and save checks get no handler: ticking them does nothing by
    // itself, and their state waits until some code reads it.
    g_signal_connect(Descubrir_red, "toggled", G_CALLBACK(Descubrir_red_toggled), NULL);
    g_signal_connect(boton_generar_clave, "clicked", G_CALLBACK(boton_generar_clave_clicked), NULL);
    g_signal_connect(Mostrar_clave, "toggled", G_CALLBACK(Mostrar_clave_toggled), NULL);
    g_signal_connect(boton_borrar_historial, "clicked", G_CALLBACK(boton_borrar_historial_clicked), NULL);
    g_signal_connect(boton_aceptar_preferencias, "clicked", G_CALLBACK(boton_aceptar_preferencias_clicked), NULL);
    g_signal_connect(boton_cerrar_preferencias, "clicked", G_CALLBACK(boton_cerrar_preferencias_clicked), NULL);

    // Every setting that other code is to read or fill has to appear in this list, since the local
    // pointers are lost when the function returns.
    Registrar(ventana, "ventana_preferencias",
              {{vbox8, "vbox8"},
               {label15, "label15"},
               {frame1, "frame1"},
               {label12, "label12"},
               {table3, "table3"},
               {label14, "label14"},
               {Usar_hostname, "Usar_hostname"},
               {vbox10, "vbox10"},
               {usar_npersonal, "usar_npersonal"},
               {hbox19, "hbox19"},
               {hseparator8, "hseparator8"},
               {Texto_nombre, "Texto_nombre"},
               {label26, "label26"},
               {hbox22, "hbox22"},
               {Texto_timeout_in, "Texto_timeout_in"},
               {label27, "label27"},
               {label28, "label28"},
               {hbox23, "hbox23"},
               {Texto_timeout_out, "Texto_timeout_out"},
               {label29, "label29"},
               {Descubrir_red, "Descubrir_red"},
               {label30, "label30"},
               {Unirse_red, "Unirse_red"},
               {label31, "label31"},
               {label32, "label32"},
               {hbox24, "hbox24"},
               {Texto_clave, "Texto_clave"},
               {boton_generar_clave, "boton_generar_clave"},
               {label33, "label33"},
               {Mostrar_clave, "Mostrar_clave"},
               {label34, "label34"},
               {label35, "label35"},
               {Solo_cifradas, "Solo_cifradas"},
               {label36, "label36"},
               {Guardar_conversacion, "Guardar_conversacion"},
               {label37, "label37"},
               {hbox25, "hbox25"},
               {boton_borrar_historial, "boton_borrar_historial"},
               {label38, "label38"},
               {hbox14, "hbox14"},
               {hseparator4, "hseparator4"},
               {boton_aceptar_preferencias, "boton_aceptar_preferencias"},
               {aceptar.alineacion, "alignment12"},
               {aceptar.caja, "hbox17"},
               {aceptar.imagen, "image15"},
               {aceptar.etiqueta, "label22"},
               {boton_cerrar_preferencias, "boton_cerrar_preferencias"},
               {cerrar.alineacion, "alignment13"},
               {cerrar.caja, "hbox18"},
               {cerrar.imagen, "image16"},
               {cerrar.etiqueta, "label23"}});
    return ventana;
}

// Puts the logo, the credits and the version over a single centred button. Its size follows the
// contents, so a picture given to "image7" later enlarges the window.
GtkWidget *create_Acerca_de()
{
    GtkWidget *ventana = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(ventana), "Acerca de Parlox");
    gtk_window_set_position(GTK_WINDOW(ventana), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(ventana), FALSE);

    GtkWidget *vbox5 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_container_add(GTK_CONTAINER(ventana), vbox5);
    // Expands without filling: the block gets the spare height but keeps its own, and so stays
    // centred above the button row.
    GtkWidget *vbox6 = Empaquetar(vbox5, gtk_vbox_new(FALSE, 0), TRUE, FALSE, 0);
    // Empty until the window is shown and receives the large logo.
    GtkWidget *image7 = Empaquetar(vbox6, create_pixmap(ventana, NULL), TRUE, TRUE, 0);
    GtkWidget *vbox13 = Empaquetar(vbox6, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);

    GtkWidget *label9 = Empaquetar(
        vbox13, gtk_label_new_with_mnemonic("Programa Ideado y desarrollado por:\n<b>El equipo de Parlox</b>"),
        FALSE, FALSE, 0);
    gtk_widget_set_can_focus(label9, TRUE);
    // Until this call the <b> tags are ordinary characters of the text. That is never seen,
    // because the window is still hidden.
    gtk_label_set_use_markup(GTK_LABEL(label9), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(label9), TRUE);
    // Lets the user select and copy the text, at the price of the label taking the keyboard focus,
    // which is dealt with at the end of this function.
    gtk_label_set_selectable(GTK_LABEL(label9), TRUE);
    gtk_misc_set_padding(GTK_MISC(label9), 0, 9);
    // The version is literal text here, not taken from a shared constant, so it changes only when
    // this string is edited.
    GtkWidget *label25 = Empaquetar(vbox13, gtk_label_new("Versión 1.0.1"), FALSE, FALSE, 0);

    GtkWidget *hbox6 = Empaquetar(vbox5, gtk_hbox_new(FALSE, 0), FALSE, TRUE, 0);
    // The two separators share the spare width and so centre the button.
    GtkWidget *hseparator2 = Empaquetar(hbox6, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_aceptar_acerca_de = Boton_Con_Borde(hbox6, 13);
    // The height includes the border of 13 above and below, so the button itself is 58 - 26 = 32
    // pixels high. The -1 leaves the width to its contents.
    gtk_widget_set_size_request(boton_aceptar_acerca_de, -1, 58);
    Cara_Boton aceptar = Crear_Cara(boton_aceptar_acerca_de, "gtk-yes", "Aceptar");
    GtkWidget *hseparator3 = Empaquetar(hbox6, gtk_hseparator_new(), TRUE, TRUE, 0);

    g_signal_connect(ventana, "show", G_CALLBACK(Acerca_de_show), NULL);
    g_signal_connect(ventana, "delete_event", G_CALLBACK(Acerca_de_delete_event), NULL);
    g_signal_connect(boton_aceptar_acerca_de, "clicked", G_CALLBACK(boton_aceptar_acerca_de_clicked), NULL);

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
    // The toolkit owns the window until it is destroyed. The caller gets a plain pointer, which it
    // must not use after that.
    return ventana;
}
