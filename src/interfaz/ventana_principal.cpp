#include "ventana_principal.hpp"

#include <gdk/gdkkeysyms.h>

#include <cstring>

#include "acerca_de.hpp"
#include "armado.hpp"
#include "archivos.hpp"
#include "archivos_ventana.hpp"
#include "avisos.hpp"
#include "configuracion.hpp"
#include "conversacion.hpp"
#include "derivacion.hpp"
#include "descubrimiento.hpp"
#include "enmarcado.hpp"
#include "enviar_archivos.hpp"
#include "historial.hpp"
#include "lista_peers.hpp"
#include "miembros.hpp"
#include "net.hpp"
#include "parlox-logo.hpp"
#include "sala.hpp"
#include "sondeo.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_agenda.hpp"
#include "ventana_preferencias.hpp"
#include "ventana_transferencias.hpp"
#include "ventanas.hpp"
#include "vista_al_dia.hpp"
#include "vista_historial.hpp"

int ventana_minimizada;
int modo;

static const char TEXTO_AUSENTE[] = "Estoy fuera...";

static void Decir(const char *nombre, const char *linea);
static void Llego_Linea_Enmarcada(const Linea_Trama *l, int atrasada, int cifrada);
static void Cambio_Presencia();

// ---- Main window, start-up, tick and shutdown ----

// What the conversation shows as a peer comes or goes.
static void Avisar_Conexion(int conectado, const char *nombre, int cifrado)
{
    PrintMensageDesConexion(conectado, nombre);
    if (conectado && !cifrado)
        PrintMensageSinCifrar(nombre);
}

static void Ventana_Principal_show(GtkWidget *widget, gpointer)
{
    Set_Main_Window(widget);
    Set_Aviso_Conexion(Avisar_Conexion);
    Set_Aviso_Sin_Enlace(PrintMensageSinEnlace);
    Aplicar_logo_mini(lookup_widget(widget, "image5"));

    // The configuration comes before the socket: listening settles the nick from it.
    Set_fichero_configuracion();
    Carga_Configuracion(Get_fichero_configuracion());
    // Off the main loop from now on: the room's links and discovery wait for it, the window does not.
    Derivacion_Empezar(Get_Config()->llave);

    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(widget, "Texto_conversacion")));
    GdkColor rojo = {0, 65535, 0, 0};
    GdkColor azul = {0, 0, 0, 65535};
    gtk_text_buffer_create_tag(buffer, "Color", "foreground-gdk", &rojo, NULL);
    gtk_text_buffer_create_tag(buffer, "Color2", "foreground-gdk", &azul, NULL);
    Iniciar_Vista_Al_Dia();
    // Before the history opens: the identity of one's lines comes from it.
    Iniciar_Enmarcado(Llego_Linea_Enmarcada, Cambio_Presencia);
    Iniciar_Miembros();
    Iniciar_Vista_Historial();

    if (!Inicia_Socket()) {
        Mostrar_Aviso(GTK_MESSAGE_ERROR,
                      "Fallo creando el socket de escucha, por lo que no podras recivir conexiones.");
        Set_Nombre("Invitado");
    }
    Iniciar_Descubrimiento();
    Iniciar_Sala();

    ListaPeers = lookup_widget(widget, "ListaPeers");
    Poner_Modelo(ListaPeers, actualizar_Lista_Peers());
    add_columns(GTK_TREE_VIEW(ListaPeers));
    Set_Aviso_Registro(Refrescar_ListaPeers);
    Iniciar_Avisos(widget);
    Set_Abrir_Oferta(Mostrar_Transferencia);
    Iniciar_Archivos_Ventana();

    // Last, so the first tick finds the tags, the list and the socket in place.
    g_timeout_add(500, Timeout_event, NULL);
}


gboolean Timeout_event(gpointer)
{
    Recivir_Todos();
    Seguir_Sala();
    Seguir_Red_En_Agenda();
    Refrescar_ListaPeers();
    Refrescar_Conversacion();
    return TRUE;
}

// What the history still holds gets this long to reach the disk at quit.
static const int MS_SALIDA_HISTORIAL = 2000;

static void Salir()
{
    Guarda_Configuracion(Get_fichero_configuracion());
    Parar_Descubrimiento();
    Terminar_Archivos();
    finaliza_Socket();
    Terminar_Enmarcado();
    Terminar_Avisos();
    Terminar_Historial(MS_SALIDA_HISTORIAL);
    gtk_main_quit();
}

static GtkWidget *dialogo_salir;

static void Salir_response(GtkDialog *dialogo, gint respuesta, gpointer)
{
    gtk_widget_destroy(GTK_WIDGET(dialogo));
    if (respuesta == GTK_RESPONSE_ACCEPT)
        Salir();
}

static void Salir_destroy(GtkWidget *, gpointer) { dialogo_salir = NULL; }

// While files go or come the user is asked first; otherwise the program quits at once.
static void salir_activate(GtkMenuItem *, gpointer)
{
    const Acciones_Transferencias *acciones = Get_Acciones_Transferencias();
    if (acciones == NULL || acciones->en_curso == NULL || !acciones->en_curso()) {
        Salir();
        return;
    }
    if (dialogo_salir != NULL) {
        gtk_window_present(GTK_WINDOW(dialogo_salir));
        return;
    }
    dialogo_salir = gtk_message_dialog_new(GTK_WINDOW(Get_Main_Window()), GTK_DIALOG_DESTROY_WITH_PARENT,
                                           GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                           "Hay transferencias en curso. ¿Salir de todos modos?");
    gtk_dialog_add_buttons(GTK_DIALOG(dialogo_salir), "Cancelar", GTK_RESPONSE_CANCEL, "Salir", GTK_RESPONSE_ACCEPT,
                           NULL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialogo_salir), GTK_RESPONSE_CANCEL);
    g_signal_connect(dialogo_salir, "response", G_CALLBACK(Salir_response), NULL);
    g_signal_connect(dialogo_salir, "destroy", G_CALLBACK(Salir_destroy), NULL);
    gtk_widget_show(dialogo_salir);
}

static void menu_enviar_archivo_activate(GtkMenuItem *, gpointer) { Elegir_Archivos_Para_Enviar(); }

static void menu_transferencias_activate(GtkMenuItem *, gpointer) { Mostrar_Transferencias(); }

static gboolean Ventana_Principal_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    gtk_window_iconify(GTK_WINDOW(Get_Main_Window()));
    return TRUE;
}

static gboolean Ventana_Principal_window_state_event(GtkWidget *, GdkEventWindowState *event, gpointer)
{
    ventana_minimizada = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) ? 1 : 0;
    return FALSE;
}

static void menu_normal_activate(GtkMenuItem *, gpointer)
{
    modo = 0;
    Enmarcado_Presencia(modo);
}

static void modo_fuera_activate(GtkMenuItem *, gpointer)
{
    modo = 1;
    Enmarcado_Presencia(modo);
}

static void Texto_conversacion_show(GtkWidget *, gpointer) {}

// ---- Conversation ----

static gboolean Text_buffer_usuario_key_releace_event(GtkWidget *, GdkEventKey *event, gpointer)
{
    if (event->keyval != GDK_Return)
        return FALSE;
    // The entry holds at most 255 characters; this area holds all of them in UTF-8.
    char linea[255 * 4 + 1];
    GtkWidget *entrada = lookup_widget(Get_Main_Window(), "Text_buffer_usuario");
    Copiar_Texto(linea, sizeof linea, gtk_entry_get_text(GTK_ENTRY(entrada)));
    gtk_entry_set_text(GTK_ENTRY(entrada), "");

    char nombre[TAM_NOMBRE_USUARIO];
    Get_Nombre(nombre);
    PrintCadena(nombre, linea);
    Mostrar_Final();  // one's own line is always shown, even when reading older lines
    Decir(nombre, linea);
    return FALSE;
}

// One's own line to the room: numbered and kept, sent framed to the copies that speak it and as
// plain text to the others.
static void Decir(const char *nombre, const char *linea)
{
    Al_Dia_Mostrada();
    Enmarcado_Decir(nombre, linea, Enlaces_Cifrados());
    Enviar_Todos(linea);
}

// Live lines from framed links, shown at the next pass like the others.
struct Linea_Viva {
    char *nick, *texto;
};
static GQueue lineas_vivas = G_QUEUE_INIT;
static guint fuente_vivas;

// Texts that named the user in lines shown and not answered yet: answered once, when the lines
// that came together have all been shown.
static struct {
    int cuantas;
    char de_quien[sizeof(Peer::nombre)];  // the last peer whose text named us
    char que[sizeof(Peer::mensaje)];      // and that text
} menciones;

static gboolean Mostrar_Vivas(gpointer)
{
    fuente_vivas = 0;
    Refrescar_Conversacion();
    return FALSE;
}

static void Llego_Linea_Enmarcada(const Linea_Trama *l, int atrasada, int)
{
    if (atrasada && !Al_Dia_Linea(l))
        return;
    g_queue_push_tail(&lineas_vivas, new Linea_Viva{g_strdup(l->nick), g_strdup(l->texto)});
    if (fuente_vivas == 0)
        fuente_vivas = g_idle_add(Mostrar_Vivas, NULL);
}

// The peer list drawn again once for all the changes of away mode that came together: a link that
// sends them by the thousand costs one redraw a turn, not one each.
static guint fuente_presencia;

static gboolean Redibujar_Presencia(gpointer)
{
    fuente_presencia = 0;
    if (ListaPeers != NULL)
        Poner_Modelo(ListaPeers, actualizar_Lista_Peers());
    return FALSE;
}

static void Cambio_Presencia()
{
    if (fuente_presencia == 0)
        fuente_presencia = g_idle_add(Redibujar_Presencia, NULL);
}

void Refrescar_Conversacion()
{
    char nombre[TAM_NOMBRE_USUARIO];
    Get_Nombre(nombre);
    Tabla_Peers *lista = Get_Lista();

    if (!is_Conversacion_updated() && g_queue_is_empty(&lineas_vivas) && menciones.cuantas == 0)
        return;
    // Another copy's away reply never counts: two copies away would answer each other for ever.
    auto Mirar_Mencion = [&](const char *nick, const char *texto) {
        Al_Dia_Mostrada();
        if (strcmp(texto, TEXTO_AUSENTE) != 0 && contiene(texto, nombre)) {
            menciones.cuantas++;
            g_strlcpy(menciones.de_quien, nick, sizeof menciones.de_quien);
            g_strlcpy(menciones.que, texto, sizeof menciones.que);
        }
    };
    for (int i = 0; i < lista->num_peers; i++) {
        Peer *peer = &lista->peers[i];
        if (peer->mensaje[0] == '\0')
            continue;
        PrintCadena(peer->nombre, peer->mensaje);
        Anotar_Linea(peer->nombre, peer->mensaje, 0, Peer_Cifrado(peer));
        Mirar_Mencion(peer->nombre, peer->mensaje);
        peer->mensaje[0] = '\0';
    }
    end_Conversacion_update();
    // Framed lines are kept with their identity as they come.
    gint64 limite = g_get_monotonic_time() + TURNO_VISTA_US;
    std::size_t mostrado = 0;
    while (Linea_Viva *l = (Linea_Viva *)g_queue_pop_head(&lineas_vivas)) {
        PrintCadena(l->nick, l->texto);
        Mirar_Mencion(l->nick, l->texto);
        mostrado += strlen(l->texto);
        g_free(l->nick);
        g_free(l->texto);
        delete l;
        if (g_get_monotonic_time() >= limite || mostrado >= MAX_TEXTO_VISTA)
            break;
    }
    if (!g_queue_is_empty(&lineas_vivas)) {
        if (fuente_vivas == 0)
            fuente_vivas = g_idle_add(Mostrar_Vivas, NULL);
        return;
    }
    // What was read is shown, but more that came with it may still wait for its reading turn: the
    // mentions are answered once that is read and shown too, after every turn (a lower priority).
    if (menciones.cuantas > 0 && Lectura_Pendiente()) {
        if (fuente_vivas == 0)
            fuente_vivas = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE + 20, Mostrar_Vivas, NULL, NULL);
        return;
    }

    int cuantas = menciones.cuantas;
    menciones.cuantas = 0;
    if (cuantas > 0 && modo == 0)
        Avisar_Mencion(menciones.de_quien, menciones.que);

    if (ventana_minimizada && cuantas > 0 && modo == 0) {
        gtk_window_deiconify(GTK_WINDOW(Get_Main_Window()));
        Mostrar_Aviso(GTK_MESSAGE_INFO, "Alguien esta hablandote.");
    }
    if (modo == 1 && cuantas > 0) {
        PrintCadena(nombre, TEXTO_AUSENTE);
        Decir(nombre, TEXTO_AUSENTE);
    }
}

// ---- The window ----

GtkWidget *create_Ventana_Principal()
{
    GtkAccelGroup *accel_group = gtk_accel_group_new();

    GtkWidget *Ventana_Principal = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(Ventana_Principal), "Parlox");
    gtk_window_set_position(GTK_WINDOW(Ventana_Principal), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(Ventana_Principal), 500, 400);

    GtkWidget *hpaned1 = Mostrar(gtk_hpaned_new());
    gtk_container_add(GTK_CONTAINER(Ventana_Principal), hpaned1);
    gtk_paned_set_position(GTK_PANED(hpaned1), 347);

    GtkWidget *vbox2 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_paned_pack1(GTK_PANED(hpaned1), vbox2, FALSE, TRUE);

    GtkWidget *vbox12 = Empaquetar(vbox2, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *menubar1 = Empaquetar(vbox12, gtk_menu_bar_new(), FALSE, FALSE, 0);

    GtkWidget *menu_acciones = Mostrar(gtk_menu_item_new_with_mnemonic("Acciones"));
    gtk_container_add(GTK_CONTAINER(menubar1), menu_acciones);
    GtkWidget *menu_acciones_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(menu_acciones), menu_acciones_menu);
    // Files first, then the history's search, above the quit item, which stays last.
    GtkWidget *menu_enviar_archivo = Mostrar(gtk_menu_item_new_with_mnemonic("Enviar archivo…"));
    gtk_container_add(GTK_CONTAINER(menu_acciones_menu), menu_enviar_archivo);
    gtk_widget_add_accelerator(menu_enviar_archivo, "activate", accel_group, GDK_o, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    GtkWidget *menu_transferencias = Mostrar(gtk_menu_item_new_with_mnemonic("Transferencias"));
    gtk_container_add(GTK_CONTAINER(menu_acciones_menu), menu_transferencias);
    gtk_widget_add_accelerator(menu_transferencias, "activate", accel_group, GDK_t, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    GtkWidget *menu_historial = Mostrar(gtk_menu_item_new_with_mnemonic("Historial"));
    gtk_container_add(GTK_CONTAINER(menu_acciones_menu), menu_historial);
    gtk_widget_add_accelerator(menu_historial, "activate", accel_group, GDK_h, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    GtkWidget *menu_salir = Mostrar(gtk_image_menu_item_new_from_stock("gtk-quit", accel_group));
    gtk_container_add(GTK_CONTAINER(menu_acciones_menu), menu_salir);

    GtkWidget *menu_modos = Mostrar(gtk_menu_item_new_with_mnemonic("Modos"));
    gtk_container_add(GTK_CONTAINER(menubar1), menu_modos);
    GtkWidget *menu_modos_menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(menu_modos), menu_modos_menu);
    GtkWidget *menu_normal = Mostrar(gtk_radio_menu_item_new_with_mnemonic(NULL, "Normal"));
    GSList *grupo_modos = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(menu_normal));
    gtk_container_add(GTK_CONTAINER(menu_modos_menu), menu_normal);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(menu_normal), TRUE);
    GtkWidget *modo_fuera = Mostrar(gtk_radio_menu_item_new_with_mnemonic(grupo_modos, "Fuera"));
    gtk_container_add(GTK_CONTAINER(menu_modos_menu), modo_fuera);

    GtkWidget *scroll_conversacion = Empaquetar(vbox12, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_SHADOW_ETCHED_IN);
    gtk_scrolled_window_set_placement(GTK_SCROLLED_WINDOW(scroll_conversacion), GTK_CORNER_BOTTOM_LEFT);

    // The text view scrolls by itself: inside a viewport it would be as tall as the whole
    // conversation, and every append would lay it out again from the first line.
    GtkWidget *Texto_conversacion = Mostrar(gtk_text_view_new());
    gtk_container_add(GTK_CONTAINER(scroll_conversacion), Texto_conversacion);
    gtk_text_view_set_editable(GTK_TEXT_VIEW(Texto_conversacion), FALSE);
    // A word wider than the view breaks between characters, so nothing needs a horizontal scroll.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(Texto_conversacion), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(Texto_conversacion), FALSE);
    Nombrar(Texto_conversacion, "Conversación");

    GtkWidget *Text_buffer_usuario = Empaquetar(vbox2, gtk_entry_new(), FALSE, FALSE, 0);
    // One typed line always fits a single send and a single receive on the other end.
    gtk_entry_set_max_length(GTK_ENTRY(Text_buffer_usuario), 255);
    Nombrar(Text_buffer_usuario, "Mensaje");

    GtkWidget *vbox4 = Mostrar(gtk_vbox_new(FALSE, 0));
    gtk_paned_pack2(GTK_PANED(hpaned1), vbox4, TRUE, TRUE);

    GtkWidget *vbox7 = Empaquetar(vbox4, gtk_vbox_new(FALSE, 0), FALSE, FALSE, 4);
    GtkWidget *boton_acerca_de = Empaquetar(vbox7, gtk_button_new(), FALSE, FALSE, 0);
    GtkWidget *image5 = Mostrar(create_pixmap(Ventana_Principal, NULL));
    gtk_container_add(GTK_CONTAINER(boton_acerca_de), image5);
    Nombrar(boton_acerca_de, "Acerca de Parlox");

    GtkWidget *boton_preferencias = Empaquetar(vbox7, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton preferencias = Crear_Cara(boton_preferencias, "gtk-preferences", "Preferencias");

    GtkWidget *vbox1 = Empaquetar(vbox4, gtk_vbox_new(FALSE, 0), TRUE, TRUE, 0);
    GtkWidget *scrolledwindow1 = Empaquetar(vbox1, gtk_scrolled_window_new(NULL, NULL), TRUE, TRUE, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolledwindow1), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolledwindow1), GTK_SHADOW_IN);

    GtkWidget *Lista = Mostrar(gtk_tree_view_new());
    gtk_container_add(GTK_CONTAINER(scrolledwindow1), Lista);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(Lista), FALSE);
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(Lista), TRUE);
    Nombrar(Lista, "Peers conectados");

    GtkWidget *Boton_anhadir_peer = Empaquetar(vbox1, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton anhadir = Crear_Cara(Boton_anhadir_peer, "gtk-add", "Añadir Peer");
    GtkWidget *Boton_eliminar_peer = Empaquetar(vbox1, gtk_button_new(), FALSE, FALSE, 0);
    Cara_Boton eliminar = Crear_Cara(Boton_eliminar_peer, "gtk-delete", "Eliminar peer");

    g_signal_connect(Ventana_Principal, "show", G_CALLBACK(Ventana_Principal_show), NULL);
    g_signal_connect(Ventana_Principal, "window_state_event", G_CALLBACK(Ventana_Principal_window_state_event),
                     NULL);
    g_signal_connect(Ventana_Principal, "delete_event", G_CALLBACK(Ventana_Principal_delete_event), NULL);
    g_signal_connect(menu_enviar_archivo, "activate", G_CALLBACK(menu_enviar_archivo_activate), NULL);
    g_signal_connect(menu_transferencias, "activate", G_CALLBACK(menu_transferencias_activate), NULL);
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

    Registrar(Ventana_Principal, "Ventana_Principal",
              {{hpaned1, "hpaned1"},
               {vbox2, "vbox2"},
               {vbox12, "vbox12"},
               {menubar1, "menubar1"},
               {menu_acciones, "menu_acciones"},
               {menu_acciones_menu, "menu_acciones_menu"},
               {menu_salir, "menu_salir"},
               {menu_historial, "menu_historial"},
               {menu_enviar_archivo, "menu_enviar_archivo"},
               {menu_transferencias, "menu_transferencias"},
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

    // Files and folders dropped from a file manager are offered as if chosen in "Enviar archivo…".
    // The conversation, most of the window, takes them too.
    Aceptar_Archivos_Soltados(Ventana_Principal);
    Aceptar_Archivos_Soltados_En(Texto_conversacion);
    gtk_window_add_accel_group(GTK_WINDOW(Ventana_Principal), accel_group);
    return Ventana_Principal;
}
