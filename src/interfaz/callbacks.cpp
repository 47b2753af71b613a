#include "callbacks.hpp"

#include <gdk/gdkkeysyms.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agenda.hpp"
#include "avisos.hpp"
#include "clave.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "descubrimiento.hpp"
#include "encontrados.hpp"
#include "enlace.hpp"
#include "enmarcado.hpp"
#include "miembros.hpp"
#include "historial.hpp"
#include "interface.hpp"
#include "net.hpp"
#include "parlox-logo.hpp"
#include "registro.hpp"
#include "sala.hpp"
#include "support.hpp"
#include "util.hpp"
#include "vista_al_dia.hpp"
#include "vista_historial.hpp"
#include "conversacion.hpp"
#include "sondeo.hpp"

GtkWidget *ListaPeers;
int ventana_minimizada;
int modo;
int estado_ventana_agenda, estado_ventana_anhadir, estado_ventana_preferencias, estado_ventana_acerca_de;
GtkWidget *ventana_agenda, *ventana_anhadir, *ventana_preferencias, *ventana_acerca_de;

static const char TEXTO_AUSENTE[] = "Estoy fuera...";

// A non-modal notice over the main window that destroys itself on any response.
static void Mostrar_Aviso(GtkMessageType tipo, const char *texto)
{
    GtkWidget *dialogo = gtk_message_dialog_new(GTK_WINDOW(Get_Main_Window()), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                tipo, GTK_BUTTONS_OK, "%s", texto);
    g_signal_connect_swapped(dialogo, "response", G_CALLBACK(gtk_widget_destroy), dialogo);
    gtk_widget_show(dialogo);
}

// Single-instance opener: raises the window when it exists, else builds and shows it. The handle
// is stored before showing because the window's "show" handler reaches it through the handle.
static void Abrir_Ventana(int *estado, GtkWidget **ventana, GtkWidget *(*crear)(), void (*mostrar)(GtkWidget *))
{
    if (*estado) {
        gtk_window_present(GTK_WINDOW(*ventana));
        return;
    }
    *estado = 1;
    *ventana = crear();
    mostrar(*ventana);
}

static void Cerrar_Ventana(int *estado, GtkWidget *ventana)
{
    *estado = 0;
    gtk_widget_destroy(ventana);
}

// Index (model column 0) of the row selected in `vista`, or -1 when nothing is selected.
static int Indice_Seleccionado(GtkWidget *vista)
{
    GtkTreeModel *modelo;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(vista)), &modelo, &iter))
        return -1;
    int indice;
    gtk_tree_model_get(modelo, &iter, 0, &indice, -1);
    return indice;
}

static void Poner_Modelo(GtkWidget *vista, GtkTreeModel *modelo)
{
    gtk_tree_view_set_model(GTK_TREE_VIEW(vista), modelo);
    g_object_unref(modelo);  // the view holds its own reference
}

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

void Ventana_Principal_show(GtkWidget *widget, gpointer)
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

    // Last, so the first tick finds the tags, the list and the socket in place.
    g_timeout_add(500, Timeout_event, NULL);
}

static void Seguir_Red_En_Agenda();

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

void salir_activate(GtkMenuItem *, gpointer)
{
    Guarda_Configuracion(Get_fichero_configuracion());
    Parar_Descubrimiento();
    finaliza_Socket();
    Terminar_Enmarcado();
    Terminar_Avisos();
    Terminar_Historial(MS_SALIDA_HISTORIAL);
    gtk_main_quit();
}

gboolean Ventana_Principal_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    gtk_window_iconify(GTK_WINDOW(Get_Main_Window()));
    return TRUE;
}

gboolean Ventana_Principal_window_state_event(GtkWidget *, GdkEventWindowState *event, gpointer)
{
    ventana_minimizada = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) ? 1 : 0;
    return FALSE;
}

void menu_normal_activate(GtkMenuItem *, gpointer)
{
    modo = 0;
    Enmarcado_Presencia(modo);
}

void modo_fuera_activate(GtkMenuItem *, gpointer)
{
    modo = 1;
    Enmarcado_Presencia(modo);
}

void Texto_conversacion_show(GtkWidget *, gpointer) {}

// ---- Conversation ----

gboolean Text_buffer_usuario_key_releace_event(GtkWidget *, GdkEventKey *event, gpointer)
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
    // Bounded by what the links may bring: each is shown at once.
    g_queue_push_tail(&lineas_vivas, new Linea_Viva{g_strdup(l->nick), g_strdup(l->texto)});
    if (fuente_vivas == 0)
        fuente_vivas = g_idle_add(Mostrar_Vivas, NULL);
}

static void Cambio_Presencia()
{
    if (ListaPeers != NULL)
        Poner_Modelo(ListaPeers, actualizar_Lista_Peers());
}

void Refrescar_Conversacion()
{
    char nombre[TAM_NOMBRE_USUARIO];
    Get_Nombre(nombre);
    Tabla_Peers *lista = Get_Lista();
    int menciones = 0;
    char de_quien[sizeof lista->peers[0].nombre];  // the last peer whose text named us
    char que[sizeof lista->peers[0].mensaje];       // and that text

    if (!is_Conversacion_updated() && g_queue_is_empty(&lineas_vivas))
        return;
    // Another copy's away reply never counts: two copies away would answer each other for ever.
    auto Mirar_Mencion = [&](const char *nick, const char *texto) {
        Al_Dia_Mostrada();
        if (strcmp(texto, TEXTO_AUSENTE) != 0 && contiene(texto, nombre)) {
            menciones++;
            g_strlcpy(de_quien, nick, sizeof de_quien);
            g_strlcpy(que, texto, sizeof que);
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
    while (Linea_Viva *l = (Linea_Viva *)g_queue_pop_head(&lineas_vivas)) {
        PrintCadena(l->nick, l->texto);
        Mirar_Mencion(l->nick, l->texto);
        g_free(l->nick);
        g_free(l->texto);
        delete l;
    }

    if (menciones > 0 && modo == 0)
        Avisar_Mencion(de_quien, que);

    if (ventana_minimizada && menciones > 0 && modo == 0) {
        gtk_window_deiconify(GTK_WINDOW(Get_Main_Window()));
        Mostrar_Aviso(GTK_MESSAGE_INFO, "Alguien esta hablandote.");
    }
    if (modo == 1 && menciones > 0) {
        PrintCadena(nombre, TEXTO_AUSENTE);
        Decir(nombre, TEXTO_AUSENTE);
    }
}

// ---- Peer list ----

static GtkListStore *Nuevo_Modelo_Lista()
{
    return gtk_list_store_new(3, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING);
}

static void Anhadir_Fila(GtkListStore *modelo, int indice, const char *ip, const char *nombre)
{
    GtkTreeIter iter;
    char *ip_visible = Texto_Visible(ip);
    char *nombre_visible = Nombre_Visible(nombre);
    gtk_list_store_append(modelo, &iter);
    gtk_list_store_set(modelo, &iter, 0, indice, 1, ip_visible, 2, nombre_visible, -1);
    g_free(nombre_visible);
    g_free(ip_visible);
}

GtkTreeModel *actualizar_Lista_Peers()
{
    Tabla_Peers *lista = Get_Lista();
    GtkListStore *modelo = Nuevo_Modelo_Lista();
    for (int i = 0; i < lista->num_peers; i++) {
        // A link outside TLS is marked where the peer is listed, and so is a peer that is away.
        const Peer *peer = &lista->peers[i];
        char *nombre = !Peer_Cifrado(peer)                ? g_strdup_printf("%s (sin cifrar)", peer->nombre)
                       : Enmarcado_Fuera(peer->socket) ? g_strdup_printf("%s (fuera)", peer->nombre)
                                                       : g_strdup(peer->nombre);
        Anhadir_Fila(modelo, i, lista->peers[i].ip, nombre);
        g_free(nombre);
    }
    return GTK_TREE_MODEL(modelo);
}

void add_columns(GtkTreeView *vista)
{
    GtkCellRenderer *celda = gtk_cell_renderer_text_new();
    GtkTreeViewColumn *columna = gtk_tree_view_column_new_with_attributes("nombre", celda, "text", 2, NULL);
    gtk_tree_view_column_set_sort_column_id(columna, 2);
    gtk_tree_view_append_column(vista, columna);
    columna = gtk_tree_view_column_new_with_attributes("ip", celda, "text", 1, NULL);
    gtk_tree_view_column_set_sort_column_id(columna, 1);
    gtk_tree_view_append_column(vista, columna);
}

void Refrescar_ListaPeers()
{
    if (!is_Refrescar_Lista())
        return;
    Poner_Modelo(ListaPeers, actualizar_Lista_Peers());
    end_Refrescar_Lista();
}

void Boton_eliminar_peer_clicked(GtkButton *, gpointer)
{
    Tabla_Peers *lista = Get_Lista();
    int indice = Indice_Seleccionado(ListaPeers);
    if (indice < 0 || indice >= lista->num_peers)
        return;
    char visto[TAM_TEXTO_REGISTRO];
    printf("Desconectando a %s\n", Registro_Texto(lista->peers[indice].nombre, visto, sizeof visto));
    PrintMensageDesConexion(0, lista->peers[indice].nombre);
    // The user's choice: the room does not join it again by itself.
    if (!Sala_Apartar(lista->peers[indice].ip, lista->peers[indice].nombre))
        Miembros_Apartar(lista->peers[indice].ip);
    Eliminar_Peer_index(indice);
    Refrescar_ListaPeers();
}

// ---- Contact book and add contact ----

void Boton_anhadir_peer_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_agenda, &ventana_agenda, create_ventana_agenda, gtk_widget_show_all);
}

// Copies found on the network follow the saved contacts; their rows carry indices from
// MAX_CONTACTOS on, so no handler takes one for a saved contact.
static const char MARCA_EN_RED[] = "%s (en la red)";

GtkTreeModel *actualizar_Lista_Agenda()
{
    Agenda *agenda = &Get_Config()->agenda;
    GtkListStore *modelo = Nuevo_Modelo_Lista();
    char nombre[TAM_CAMPO_CONTACTO], ip[TAM_CAMPO_CONTACTO];
    for (int i = 0; Get_Contacto(agenda, i, nombre, ip); i++)
        Anhadir_Fila(modelo, i, ip, nombre);
    static Encontrado filas[MAX_ENCONTRADOS];
    int n = Encontrados_Para_Agenda(agenda, Get_Lista(), Get_Encontrados(), filas);
    for (int i = 0; i < n; i++) {
        char *marcado = g_strdup_printf(MARCA_EN_RED, filas[i].nombre);
        Anhadir_Fila(modelo, MAX_CONTACTOS + i, filas[i].ip, marcado);
        g_free(marcado);
    }
    return GTK_TREE_MODEL(modelo);
}

// The texts of the selected row (newly allocated), or 0 when nothing is selected.
static int Textos_Seleccionados(GtkWidget *vista, char **ip, char **nombre)
{
    GtkTreeModel *modelo;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(vista)), &modelo, &iter))
        return 0;
    gtk_tree_model_get(modelo, &iter, 1, ip, 2, nombre, -1);
    return 1;
}

// The list is rebuilt whole; the row the user had selected is selected again by its texts.
void Refrescar_Agenda()
{
    GtkWidget *vista = lookup_widget(ventana_agenda, "lista_agenda");
    char *ip = NULL, *nombre = NULL;
    int habia = Textos_Seleccionados(vista, &ip, &nombre);
    Poner_Modelo(vista, actualizar_Lista_Agenda());
    GtkTreeModel *modelo = gtk_tree_view_get_model(GTK_TREE_VIEW(vista));
    GtkTreeIter iter;
    for (int sigue = habia && gtk_tree_model_get_iter_first(modelo, &iter); sigue;
         sigue = gtk_tree_model_iter_next(modelo, &iter)) {
        char *otra_ip, *otro_nombre;
        gtk_tree_model_get(modelo, &iter, 1, &otra_ip, 2, &otro_nombre, -1);
        int igual = g_strcmp0(ip, otra_ip) == 0 && g_strcmp0(nombre, otro_nombre) == 0;
        g_free(otra_ip);
        g_free(otro_nombre);
        if (igual) {
            gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(vista)), &iter);
            break;
        }
    }
    g_free(ip);
    g_free(nombre);
}

// Called every tick: an open contact book follows copies appearing and leaving on the network and
// peers connecting or going.
static void Seguir_Red_En_Agenda()
{
    static unsigned vistos;
    unsigned cambios = Get_Cambios_Encontrados();
    if (!estado_ventana_agenda || (cambios == vistos && !is_Refrescar_Lista()))
        return;
    vistos = cambios;
    Refrescar_Agenda();
}

// Nick and address of the selected row, saved or found: 1, or 0 when there is none.
static int Contacto_Seleccionado(char *nombre, char *ip)
{
    int indice = Indice_Seleccionado(lookup_widget(ventana_agenda, "lista_agenda"));
    if (indice < MAX_CONTACTOS)
        return Get_Contacto(&Get_Config()->agenda, indice, nombre, ip);
    char *ip_fila = NULL, *nombre_fila = NULL;
    Textos_Seleccionados(lookup_widget(ventana_agenda, "lista_agenda"), &ip_fila, &nombre_fila);
    Copiar_Texto(ip, TAM_CAMPO_CONTACTO, ip_fila);
    g_free(ip_fila);
    g_free(nombre_fila);
    // The copy may have left since the list was drawn.
    return Busca_Encontrado_ip(ip, nombre) >= 0;
}

void ventana_agenda_show(GtkWidget *, gpointer)
{
    GtkWidget *lista = lookup_widget(ventana_agenda, "lista_agenda");
    Poner_Modelo(lista, actualizar_Lista_Agenda());
    add_columns(GTK_TREE_VIEW(lista));
}

gboolean ventana_agenda_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    estado_ventana_agenda = 0;
    return FALSE;
}

void boton_anhadir_contacto_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_anhadir, &ventana_anhadir, create_ventana_anhadir, gtk_widget_show_all);
    // A copy found on the network comes filled in, so keeping it takes one click.
    char nombre[TAM_CAMPO_CONTACTO], ip[TAM_CAMPO_CONTACTO];
    if (Indice_Seleccionado(lookup_widget(ventana_agenda, "lista_agenda")) >= MAX_CONTACTOS &&
        Contacto_Seleccionado(nombre, ip)) {
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_IP")), ip);
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_nombre")), nombre);
    }
}

void boton_eliminar_contacto_clicked(GtkButton *, gpointer)
{
    int indice = Indice_Seleccionado(lookup_widget(ventana_agenda, "lista_agenda"));
    if (indice < 0 || indice >= MAX_CONTACTOS)
        return;
    Eliminar_Contacto_indice(&Get_Config()->agenda, indice);
    Refrescar_Agenda();
}

// A notice naming a contact; its texts may come from anywhere, so they are shown in display form.
static void Avisar_Contacto(GtkMessageType tipo, const char *formato, const char *nombre, const char *ip)
{
    char *texto = g_strdup_printf(formato, nombre, ip);
    char *visible = Texto_Visible(texto);
    Mostrar_Aviso(tipo, visible);
    g_free(visible);
    g_free(texto);
}

// The end of a connection asked for with "Conectar", which was set up without holding the window.
static void Conexion_Agenda_Terminada(const char *ip, const char *nombre, int resultado)
{
    if (!resultado) {
        Avisar_Contacto(GTK_MESSAGE_ERROR, "Fallo conectando con %s(%s).", nombre, ip);
        return;
    }
    Refrescar_ListaPeers();
    if (estado_ventana_agenda)
        Cerrar_Ventana(&estado_ventana_agenda, ventana_agenda);
}

void boton_conectar_clicked(GtkButton *, gpointer)
{
    char nombre[TAM_CAMPO_CONTACTO], ip[TAM_CAMPO_CONTACTO];
    if (!Contacto_Seleccionado(nombre, ip))
        return;

    Tabla_Peers *lista = Get_Lista();
    int conectado = 0;
    for (int i = 0; i < lista->num_peers; i++)
        if (strcmp(lista->peers[i].ip, ip) == 0)
            conectado = 1;

    if (conectado) {
        Avisar_Contacto(GTK_MESSAGE_INFO, "Ya estas conectado con %s(%s).", nombre, ip);
        return;
    }
    // Connected by hand: a copy closed with "Eliminar peer" is the room's again.
    Sala_Readmitir(ip);
    Miembros_Readmitir(ip);
    if (!Anhadir_Peer(ip, nombre, Conexion_Agenda_Terminada))
        Conexion_Agenda_Terminada(ip, nombre, 0);
}

void boton_cancelar_agenda_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_agenda, ventana_agenda);
}

gboolean ventana_anhadir_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    estado_ventana_anhadir = 0;
    return FALSE;
}

void Boton_cancelar_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_anhadir, ventana_anhadir);
}

void Boton_aceptar_clicked(GtkButton *, gpointer)
{
    const char *ip = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_IP")));
    const char *nombre = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_anhadir, "Texto_nombre")));
    Anhadir_Contacto(&Get_Config()->agenda, nombre, ip);
    // The contact book may have been closed first; it reads the book afresh when it opens.
    if (estado_ventana_agenda)
        Refrescar_Agenda();
    Cerrar_Ventana(&estado_ventana_anhadir, ventana_anhadir);
}

// ---- Preferences ----

void boton_preferencias_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_preferencias, &ventana_preferencias, create_ventana_preferencias,
                  gtk_widget_show);
}

void ventana_preferencias_destroy(GtkObject *, gpointer) { estado_ventana_preferencias = 0; }

static void Poner_Numero(const char *nombre_entrada, int valor)
{
    char texto[16];
    g_snprintf(texto, sizeof texto, "%d", valor);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, nombre_entrada)), texto);
}

void ventana_preferencias_show(GtkWidget *, gpointer)
{
    Configuracion *config = Get_Config();
    if (config->usar_hostname == 0) {
        // The entry takes UTF-8 only: a nick written by another system shows as the conversation
        // shows it.
        char *visible = Texto_Visible(config->nombre);
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_nombre")), visible);
        g_free(visible);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "usar_npersonal")),
                                     TRUE);
    }
    Poner_Numero("Texto_timeout_in", config->timeout_in);
    Poner_Numero("Texto_timeout_out", config->timeout_out);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Descubrir_red")),
                                 config->descubrir);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Unirse_red")),
                                 config->unirse);
    Descubrir_red_toggled(NULL, NULL);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), config->llave);
    gtk_widget_set_visible(lookup_widget(ventana_preferencias, "label35"), is_Clave_De_Fabrica(config->llave));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Solo_cifradas")),
                                 config->cifrado);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Guardar_conversacion")),
                                 config->historial);
}

void boton_borrar_historial_clicked(GtkButton *, gpointer)
{
    Confirmar_Borrar_Historial(ventana_preferencias);
}

void boton_generar_clave_clicked(GtkButton *, gpointer)
{
    char clave[LONG_LLAVE + 1];
    if (!Generar_Clave(clave)) {
        Mostrar_Aviso(GTK_MESSAGE_ERROR, "No se pudo generar una clave.");
        return;
    }
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), clave);
    memset(clave, 0, sizeof clave);
}

void Mostrar_clave_toggled(GtkToggleButton *boton, gpointer)
{
    gtk_entry_set_visibility(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")),
                             gtk_toggle_button_get_active(boton));
}

void Usar_hostname_toggled(GtkToggleButton *, gpointer) {}

// Joining by itself needs the copies that discovery finds.
void Descubrir_red_toggled(GtkToggleButton *, gpointer)
{
    GtkWidget *descubrir = lookup_widget(ventana_preferencias, "Descubrir_red");
    gtk_widget_set_sensitive(lookup_widget(ventana_preferencias, "Unirse_red"),
                             gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(descubrir)));
}

// Leading blanks, an optional sign and digits; the rest is ignored, no number gives 0. The result
// is held within the allowed waits.
static int Leer_Timeout(const char *nombre_entrada)
{
    const char *texto = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, nombre_entrada)));
    return Acotar_Timeout(strtoll(texto, NULL, 10));
}

// Puts a valid key in use. A key other than the one in use closes every set-up and link, all
// proven with the old key, and the peer list shows it; discovery is the caller's to restart.
static void Poner_Clave(const char *clave)
{
    if (!Cambiar_Clave(Get_Config()->llave, clave))
        return;
    Cancelar_Pendientes();
    Tabla_Peers *lista = Get_Lista();
    while (lista->num_peers > 0) {
        Peer *peer = &lista->peers[lista->num_peers - 1];
        char visto[TAM_TEXTO_REGISTRO];
        printf("Conexion con %s cerrada: clave del grupo cambiada\n", Registro_Texto(peer->nombre, visto, sizeof visto));
        PrintMensageDesConexion(0, peer->nombre);
        Eliminar_Peer_index(lista->num_peers - 1);
    }
    fflush(stdout);
    Refrescar_ListaPeers();
    // The lines held are the old room's: none of them is served in the new one.
    Enmarcado_Nueva_Sala();
    Miembros_Nueva_Sala();
}

void boton_aceptar_preferencias_clicked(GtkButton *, gpointer)
{
    Configuracion *config = Get_Config();
    // A key the handshake or the file could not carry leaves everything as it was.
    const char *clave = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")));
    if (!Clave_Valida(clave)) {
        Mostrar_Aviso(GTK_MESSAGE_ERROR, TEXTO_CLAVE_NO_VALIDA);
        return;
    }
    GtkWidget *personal = lookup_widget(ventana_preferencias, "usar_npersonal");
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(personal))) {
        const char *texto = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_nombre")));
        // Still showing the stored nick as it was filled in: the stored bytes stay, whatever their
        // encoding.
        char *visible = Texto_Visible(config->nombre);
        if (config->usar_hostname == 0 && strcmp(texto, visible) == 0)
            texto = config->nombre;
        Set_Nombre(texto);
        g_free(visible);
        Get_Nombre(config->nombre);  // the record keeps exactly the nick now in use
        config->usar_hostname = 0;
    } else {
        config->usar_hostname = 1;
    }
    config->timeout_in = Leer_Timeout("Texto_timeout_in");
    config->timeout_out = Leer_Timeout("Texto_timeout_out");
    config->descubrir =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Descubrir_red")));
    config->unirse =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Unirse_red")));
    // Links already open stay as they are; the switch decides the ones that come. Left as it was
    // shown while the key changes, it takes the new key's default: a key of one's own is never sent
    // in plain unless the user unticks the switch.
    int cifrado = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Solo_cifradas")));
    if (cifrado == config->cifrado && strcmp(clave, config->llave) != 0)
        cifrado = Cifrado_Por_Defecto(clave);
    config->cifrado = cifrado;
    config->historial =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Guardar_conversacion")));
    Seguir_Ajuste_Historial();
    // A new key closes the links proven with the old one; discovery follows the key as it follows
    // the nick.
    Poner_Clave(clave);
    Actualizar_Descubrimiento();
    Cerrar_Ventana(&estado_ventana_preferencias, ventana_preferencias);
}

void boton_cerrar_preferencias_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_preferencias, ventana_preferencias);
}

// ---- About ----

void boton_acerca_de_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_acerca_de, &ventana_acerca_de, create_Acerca_de, gtk_widget_show_all);
}

void Acerca_de_show(GtkWidget *, gpointer)
{
    Aplicar_logo(lookup_widget(ventana_acerca_de, "image7"));
}

gboolean Acerca_de_delete_event(GtkWidget *, GdkEvent *, gpointer)
{
    estado_ventana_acerca_de = 0;
    return FALSE;
}

void boton_aceptar_acerca_de_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_acerca_de, ventana_acerca_de);
}
