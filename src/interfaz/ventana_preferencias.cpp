/*
 * Fills the preferences window from the configuration record when it is shown, and writes the
 * record back when the user accepts. Widgets are found by name through the global window pointer,
 * which must be set before "show" runs. Accepting checks the key and the download folder first,
 * then copies the other settings, and puts the key in use only near the end, because an earlier
 * step compares the typed key with the old one. A changed key cancels set-ups, closes the links
 * and resets the state held for the room. Closing with the other button drops what was typed.
 */
#include "ventana_preferencias.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "armado.hpp"
#include "clave.hpp"
#include "configuracion.hpp"
#include "conversacion.hpp"
#include "descubrimiento.hpp"
#include "enlace.hpp"
#include "archivos.hpp"
#include "enmarcado.hpp"
#include "lista_peers.hpp"
#include "miembros.hpp"
#include "net.hpp"
#include "registro.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventanas.hpp"
#include "vista_historial.hpp"

int estado_ventana_preferencias;
GtkWidget *ventana_preferencias;

// gtk_widget_show shows the window alone, without its children, so the builder has to show each
// child itself.
void boton_preferencias_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_preferencias, &ventana_preferencias, create_ventana_preferencias,
                  gtk_widget_show);
}

// Descargas_Elegida relies on this flag to tell whether the entry it wants to fill still exists.
static void ventana_preferencias_destroy(GtkObject *, gpointer) { estado_ventana_preferencias = 0; }

static void Descubrir_red_toggled(GtkToggleButton *togglebutton, gpointer user_data);

static void Poner_Numero(const char *nombre_entrada, int valor)
{
    // 16 bytes hold any 32-bit int: the longest, -2147483648, takes 11 characters and the
    // terminator.
    char texto[16];
    g_snprintf(texto, sizeof texto, "%d", valor);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, nombre_entrada)), texto);
}

// Copies the record into the widgets. With the machine's name in use, the radio button the builder
// left active already says so, and the nick entry stays empty. Nothing is written to the record
// here, so showing the window changes no setting.
static void ventana_preferencias_show(GtkWidget *, gpointer)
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
    // Called by hand because "toggled" is sent only when the state changes: with descubrir at 0
    // the button already was off, no signal came, and Unirse_red would stay sensitive. The handler
    // uses neither argument, so NULL will do.
    Descubrir_red_toggled(NULL, NULL);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), config->llave);
    // The warning depends on the key in the record at this moment; typing or generating another
    // key does not update it.
    gtk_widget_set_visible(lookup_widget(ventana_preferencias, "label35"), is_Clave_De_Fabrica(config->llave));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Solo_cifradas")),
                                 config->cifrado);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Guardar_conversacion")),
                                 config->historial);
    // A path is bytes in the file system's encoding while the entry takes UTF-8, so the display
    // form goes in; accepting converts it back. An empty record leaves the entry empty, and the
    // label beneath then tells which folder is meant.
    char *visible = g_filename_display_name(config->descargas);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_descargas")), visible);
    g_free(visible);
    char *por_defecto = Carpeta_Descargas_Por_Defecto();
    char *display = g_filename_display_name(por_defecto);
    char *aviso = g_strdup_printf("Vacía: %s", display);
    gtk_label_set_text(GTK_LABEL(lookup_widget(ventana_preferencias, "label_descargas_defecto")), aviso);
    g_free(aviso);
    g_free(display);
    g_free(por_defecto);
    // Activating one radio button switches off the other of its group, so one call sets both.
    gtk_toggle_button_set_active(
        GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, config->aceptar_archivos ? "Archivos_todos" : "Archivos_nadie")),
        TRUE);
}

// Answers the folder chooser. The flag is checked because the entry goes with the preferences
// window. gtk_file_chooser_get_filename returns NULL when the choice has no local path, and the
// entry then keeps its text; g_free accepts the NULL. The dialog is destroyed for any response,
// cancelling included.
static void Descargas_Elegida(GtkDialog *dialogo, gint respuesta, gpointer)
{
    if (respuesta == GTK_RESPONSE_ACCEPT && estado_ventana_preferencias) {
        char *carpeta = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialogo));
        char *visible = carpeta != NULL ? g_filename_display_name(carpeta) : NULL;
        if (visible != NULL)
            gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_descargas")), visible);
        g_free(visible);
        g_free(carpeta);
    }
    gtk_widget_destroy(GTK_WIDGET(dialogo));
}

// A folder chooser that fills the entry; closed with the window.
static void boton_elegir_descargas_clicked(GtkButton *, gpointer)
{
    // The chooser is given the folder typed in the entry, accepted or not, and the one in use when
    // the entry is empty. escrita points into the entry and is not freed; actual belongs to this
    // handler and is released once the dialog has been made.
    char *actual = Carpeta_Descargas_En_Uso();
    const char *escrita = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_descargas")));
    GtkWidget *dialogo =
        Selector_Carpeta(ventana_preferencias, "Carpeta de descargas", "Elegir", *escrita != '\0' ? escrita : actual);
    g_free(actual);
    g_signal_connect(dialogo, "response", G_CALLBACK(Descargas_Elegida), NULL);
    gtk_widget_show(dialogo);
}

static void boton_borrar_historial_clicked(GtkButton *, gpointer)
{
    Confirmar_Borrar_Historial(ventana_preferencias);
}

static void boton_generar_clave_clicked(GtkButton *, gpointer)
{
    // One byte more than the key, for the terminator. The new key goes only into the entry, which
    // keeps its own copy, and does not come into use until the window is accepted; the local copy
    // is then zeroed.
    char clave[LONG_LLAVE + 1];
    if (!Generar_Clave(clave)) {
        Mostrar_Aviso(GTK_MESSAGE_ERROR, "No se pudo generar una clave.");
        return;
    }
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), clave);
    memset(clave, 0, sizeof clave);
}

static void Mostrar_clave_toggled(GtkToggleButton *boton, gpointer)
{
    gtk_entry_set_visibility(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")),
                             gtk_toggle_button_get_active(boton));
}

static void Usar_hostname_toggled(GtkToggleButton *, gpointer) {}

// Joining by itself needs the copies that discovery finds.
static void Descubrir_red_toggled(GtkToggleButton *, gpointer)
{
    // Looked up instead of taken from the argument, which is NULL when the "show" handler calls.
    // Making Unirse_red insensitive leaves its tick as it was, and accepting stores that tick even
    // with discovery off.
    GtkWidget *descubrir = lookup_widget(ventana_preferencias, "Descubrir_red");
    gtk_widget_set_sensitive(lookup_widget(ventana_preferencias, "Unirse_red"),
                             gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(descubrir)));
}

// Leading blanks, an optional sign and digits; the rest is ignored, no number gives 0. The result
// is held within the allowed waits.
static int Leer_Timeout(const char *nombre_entrada)
{
    const char *texto = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, nombre_entrada)));
    // "250ms" is read as 250 and "abc" as 0, and Acotar_Timeout then brings either within the
    // limits. An entry that is not a number is therefore corrected in silence instead of holding
    // up the rest.
    return Acotar_Timeout(strtoll(texto, NULL, 10));
}

// Puts a valid key in use. A key other than the one in use closes every set-up and link, all
// proven with the old key, and the peer list shows it; discovery is the caller's to restart.
static void Poner_Clave(const char *clave)
{
    // When Cambiar_Clave returns 0 nothing below runs, so accepting the window with the key
    // untouched keeps the links open.
    if (!Cambiar_Clave(Get_Config()->llave, clave))
        return;
    // Set-ups are cancelled before the table is emptied; one that finished afterwards would bring
    // in a peer proven with the old key.
    Cancelar_Pendientes();
    Tabla_Peers *lista = Get_Lista();
    // Goes from the last peer to the first, so a removal moves none of those still to come: three
    // peers go as 2, 1, 0. Each removal must lower num_peers or the loop would not end. peer
    // points into the table, so the nick is logged and announced before its slot is given up.
    while (lista->num_peers > 0) {
        Peer *peer = &lista->peers[lista->num_peers - 1];
        char visto[TAM_TEXTO_REGISTRO];
        printf("Conexion con %s cerrada: clave del grupo cambiada\n", Registro_Texto(peer->nombre, visto, sizeof visto));
        PrintMensageDesConexion(0, peer->nombre);
        Eliminar_Peer_index(lista->num_peers - 1);
    }
    // Written out now, so the lines appear at once even when stdout goes to a file or a pipe and
    // is buffered.
    fflush(stdout);
    Refrescar_ListaPeers();
    // The lines held are the old room's: none of them is served in the new one.
    Enmarcado_Nueva_Sala();
    Miembros_Nueva_Sala();
    Archivos_Nueva_Sala();
}

// Checks first and stores afterwards. The key is tested before the folder because
// Poner_Carpeta_Descargas stores the folder when it accepts it; in the other order a refused key
// would leave a new folder behind. After both tests nothing else turns the form back.
static void boton_aceptar_preferencias_clicked(GtkButton *, gpointer)
{
    Configuracion *config = Get_Config();
    // A key the handshake or the file could not carry leaves everything as it was.
    const char *clave = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")));
    if (!Clave_Valida(clave)) {
        Mostrar_Aviso(GTK_MESSAGE_ERROR, TEXTO_CLAVE_NO_VALIDA);
        return;
    }
    // So is a download folder that is not a whole path. The entry shows it in UTF-8; the file
    // system's own bytes are what is kept.
    const char *escrita = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_descargas")));
    // NULL when the text cannot be converted to the file system's encoding; the && then skips the
    // second call, g_free takes the NULL, and the user gets the same notice as for an incomplete
    // path.
    char *descargas = g_filename_from_utf8(escrita, -1, NULL, NULL, NULL);
    int carpeta_valida = descargas != NULL && Poner_Carpeta_Descargas(descargas);
    g_free(descargas);
    if (!carpeta_valida) {
        Mostrar_Aviso(GTK_MESSAGE_ERROR, "La carpeta de descargas ha de ser una ruta completa, como /home/ana/Descargas.");
        return;
    }
    GtkWidget *personal = lookup_widget(ventana_preferencias, "usar_npersonal");
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(personal))) {
        const char *texto = gtk_entry_get_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_nombre")));
        // Still showing the stored nick as it was filled in: the stored bytes stay, whatever their
        // encoding.
        char *visible = Texto_Visible(config->nombre);
        // The entry was filled with the nick only when usar_hostname was 0, so the old value of
        // the flag is tested, before it is set below. Otherwise a text equal to the stored nick
        // was typed by the user and is taken as typed.
        if (config->usar_hostname == 0 && strcmp(texto, visible) == 0)
            texto = config->nombre;
        // texto may be config->nombre itself here, so Set_Nombre has to read it before Get_Nombre
        // writes over that same buffer.
        Set_Nombre(texto);
        g_free(visible);
        Get_Nombre(config->nombre);  // the record keeps exactly the nick now in use
        config->usar_hostname = 0;
    } else {
        // Only the flag changes: the personal nick stays in the record, though this window does
        // not show it while the flag is 1.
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
    // config->llave is still the old key here, since Poner_Clave runs further down; after it the
    // keys would be equal and this test could not hold. Example: the switch was shown off and
    // stays off while the key changes, so Cifrado_Por_Defecto decides; had the user ticked it, 1
    // would differ from the stored 0 and be kept.
    if (cifrado == config->cifrado && strcmp(clave, config->llave) != 0)
        cifrado = Cifrado_Por_Defecto(clave);
    config->cifrado = cifrado;
    config->historial =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Guardar_conversacion")));
    Seguir_Ajuste_Historial();
    config->aceptar_archivos =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Archivos_todos")));
    // A new key closes the links proven with the old one; discovery follows the key as it follows
    // the nick.
    Poner_Clave(clave);
    // Takes no arguments, so the nick, the discovery switches and the key must all be in place
    // before the call.
    Actualizar_Descubrimiento();
    // Last, because clave points into an entry of this window and is needed until Poner_Clave
    // returns.
    Cerrar_Ventana(&estado_ventana_preferencias, ventana_preferencias);
}

static void boton_cerrar_preferencias_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_preferencias, ventana_preferencias);
}

// ---- The window ----

// A page of `secciones` under the tab `titulo`: a table of `filas` rows of a label and a setting.
static GtkWidget *Seccion(GtkWidget *secciones, const char *titulo, guint filas)
{
    // gtk_table_new takes rows before columns, while Adjuntar takes the column first. The notebook
    // holds the page and its label; the builder fetches the label again with
    // gtk_notebook_get_tab_label to register it.
    GtkWidget *tabla = Mostrar(gtk_table_new(filas, 2, FALSE));
    gtk_container_set_border_width(GTK_CONTAINER(tabla), 8);
    gtk_table_set_col_spacings(GTK_TABLE(tabla), 5);
    gtk_notebook_append_page(GTK_NOTEBOOK(secciones), tabla, Mostrar(gtk_label_new(titulo)));
    return tabla;
}

// Builds the window with neutral contents and returns it not yet shown; the stored values come
// from the "show" handler. Signals are connected after the widgets are built, so the set_active
// call made on the way reaches no handler.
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

    // The name setting takes rows 0 to 2 and the timeouts rows 3 and 4; in each Adjuntar call the
    // row is the number after the column.
    GtkWidget *table3 = Mostrar(gtk_table_new(5, 2, FALSE));  // the settings it always had
    gtk_container_add(GTK_CONTAINER(frame1), table3);
    gtk_container_set_border_width(GTK_CONTAINER(table3), 5);

    GtkWidget *label14 = Adjuntar(table3, gtk_label_new("Nombre de red:"), 0, 0, GTK_FILL, SIN_OPCIONES, 5, 5);
    gtk_misc_set_alignment(GTK_MISC(label14), 0, 0.5);

    GtkWidget *Usar_hostname = Adjuntar(table3, gtk_radio_button_new_with_mnemonic(NULL, "Usar nombre del Equipo."),
                                        1, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_radio_button_set_group(GTK_RADIO_BUTTON(Usar_hostname), NULL);
    // GTK owns this list and it is not freed here. A button that joins is put at its head, so the
    // pointer serves for one joining; for another the group would have to be asked for again.
    GSList *grupo_nombre = gtk_radio_button_get_group(GTK_RADIO_BUTTON(Usar_hostname));
    // The default for the "show" handler, which touches this pair only when a personal nick is in
    // use.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Usar_hostname), TRUE);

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
    // Sets the width drawn, not a limit on what can be typed; Leer_Timeout deals with longer
    // numbers.
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_timeout_in), 5);
    Nombrar(Texto_timeout_in, "Timeout de conexiones entrantes");
    GtkWidget *label27 = Empaquetar(hbox22, gtk_label_new("ms"), FALSE, FALSE, 0);

    GtkWidget *label28 =
        Adjuntar(table3, gtk_label_new("Timeout de\nconexiones salientes:"), 0, 4, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_misc_set_alignment(GTK_MISC(label28), 0, 0.5);
    GtkWidget *hbox23 = Adjuntar(table3, gtk_hbox_new(FALSE, 0), 1, 4, GTK_FILL, GTK_FILL, 0, 0);
    GtkWidget *Texto_timeout_out = Empaquetar(hbox23, gtk_entry_new(), FALSE, FALSE, 0);
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_timeout_out), 5);
    Nombrar(Texto_timeout_out, "Timeout de conexiones salientes");
    GtkWidget *label29 = Empaquetar(hbox23, gtk_label_new("ms"), FALSE, FALSE, 0);
    // The settings that came later, in sections of their own under the general ones.
    GtkWidget *secciones = Empaquetar(vbox8, gtk_notebook_new(), FALSE, FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(secciones), 10);
    GtkWidget *tabla_red = Seccion(secciones, "Red", 2);
    GtkWidget *etiqueta_red = gtk_notebook_get_tab_label(GTK_NOTEBOOK(secciones), tabla_red);
    GtkWidget *Descubrir_red = Adjuntar(tabla_red, gtk_check_button_new(), 1, 0, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label30 = Mostrar(gtk_label_new("Encontrar a los demás en la red"));
    gtk_container_add(GTK_CONTAINER(Descubrir_red), label30);
    // Under it, and only of use with it on.
    GtkWidget *Unirse_red = Adjuntar(tabla_red, gtk_check_button_new(), 1, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label31 = Mostrar(gtk_label_new("Unirse a la conversación de la red"));
    gtk_container_add(GTK_CONTAINER(Unirse_red), label31);
    // The group key and the links it protects.
    GtkWidget *tabla_privacidad = Seccion(secciones, "Privacidad", 4);
    GtkWidget *etiqueta_privacidad = gtk_notebook_get_tab_label(GTK_NOTEBOOK(secciones), tabla_privacidad);
    GtkWidget *label32 = Adjuntar(tabla_privacidad, gtk_label_new("Clave del grupo:"), 0, 0, GTK_FILL, SIN_OPCIONES, 0, 5);
    gtk_misc_set_alignment(GTK_MISC(label32), 0, 0.5);
    GtkWidget *hbox24 = Adjuntar(tabla_privacidad, gtk_hbox_new(FALSE, 5), 1, 0, GTK_FILL, GTK_FILL, 0, 5);
    GtkWidget *Texto_clave = Empaquetar(hbox24, gtk_entry_new(), FALSE, FALSE, 0);
    // Hidden to begin with, in step with Mostrar_clave, which starts unticked and sends "toggled"
    // only when it changes.
    gtk_entry_set_visibility(GTK_ENTRY(Texto_clave), FALSE);
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_clave), 17);
    Nombrar(Texto_clave, "Clave del grupo");
    GtkWidget *boton_generar_clave = Empaquetar(hbox24, gtk_button_new(), FALSE, FALSE, 0);
    GtkWidget *label33 = Mostrar(gtk_label_new("Generar"));
    gtk_container_add(GTK_CONTAINER(boton_generar_clave), label33);
    Nombrar(boton_generar_clave, "Generar");
    GtkWidget *Mostrar_clave = Adjuntar(tabla_privacidad, gtk_check_button_new(), 1, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label34 = Mostrar(gtk_label_new("Mostrar la clave"));
    gtk_container_add(GTK_CONTAINER(Mostrar_clave), label34);
    Nombrar(Mostrar_clave, "Mostrar la clave");
    // Hidden when the window shows a key of the user's own.
    GtkWidget *label35 = Adjuntar(tabla_privacidad,
                                  gtk_label_new("Con la clave de fábrica, cualquiera que use Parlox puede unirse."), 1,
                                  2, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_misc_set_alignment(GTK_MISC(label35), 0, 0.5);
    GtkWidget *Solo_cifradas = Adjuntar(tabla_privacidad, gtk_check_button_new(), 1, 3, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label36 = Mostrar(gtk_label_new("Solo conexiones cifradas"));
    gtk_container_add(GTK_CONTAINER(Solo_cifradas), label36);
    Nombrar(Solo_cifradas, "Solo conexiones cifradas");
    // The history: kept or not, and deleted after a confirmation.
    GtkWidget *tabla_historial = Seccion(secciones, "Historial", 2);
    GtkWidget *etiqueta_historial = gtk_notebook_get_tab_label(GTK_NOTEBOOK(secciones), tabla_historial);
    GtkWidget *Guardar_conversacion =
        Adjuntar(tabla_historial, gtk_check_button_new(), 1, 0, GTK_FILL, SIN_OPCIONES, 0, 0);
    GtkWidget *label37 = Mostrar(gtk_label_new("Guardar la conversación"));
    gtk_container_add(GTK_CONTAINER(Guardar_conversacion), label37);
    Nombrar(Guardar_conversacion, "Guardar la conversación");
    GtkWidget *hbox25 = Adjuntar(tabla_historial, gtk_hbox_new(FALSE, 0), 1, 1, GTK_FILL, GTK_FILL, 0, 0);
    // Packed without expanding inside its own box, so the button keeps its natural width while the
    // box fills the table cell.
    GtkWidget *boton_borrar_historial = Empaquetar(hbox25, gtk_button_new(), FALSE, FALSE, 0);
    GtkWidget *label38 = Mostrar(gtk_label_new("Borrar historial"));
    gtk_container_add(GTK_CONTAINER(boton_borrar_historial), label38);
    Nombrar(boton_borrar_historial, "Borrar historial");
    // Files: where they go, and whose are shown at all.
    GtkWidget *tabla_archivos = Seccion(secciones, "Archivos", 3);
    GtkWidget *etiqueta_archivos = gtk_notebook_get_tab_label(GTK_NOTEBOOK(secciones), tabla_archivos);
    GtkWidget *label_descargas =
        Adjuntar(tabla_archivos, gtk_label_new("Carpeta de descargas:"), 0, 0, GTK_FILL, SIN_OPCIONES, 0, 5);
    gtk_misc_set_alignment(GTK_MISC(label_descargas), 0, 0.5);
    GtkWidget *caja_descargas = Adjuntar(tabla_archivos, gtk_hbox_new(FALSE, 5), 1, 0, GTK_FILL, GTK_FILL, 0, 5);
    GtkWidget *Texto_descargas = Empaquetar(caja_descargas, gtk_entry_new(), FALSE, FALSE, 0);
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_descargas), 28);
    Nombrar(Texto_descargas, "Carpeta de descargas");
    GtkWidget *boton_elegir_descargas = Empaquetar(caja_descargas, gtk_button_new(), FALSE, FALSE, 0);
    GtkWidget *label_elegir = Mostrar(gtk_label_new("Elegir…"));
    gtk_container_add(GTK_CONTAINER(boton_elegir_descargas), label_elegir);
    // What an empty folder stands for, filled in when the window is shown.
    GtkWidget *label_descargas_defecto =
        Adjuntar(tabla_archivos, gtk_label_new(""), 1, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_misc_set_alignment(GTK_MISC(label_descargas_defecto), 0, 0.5);
    // The window takes its size from its contents, so a long path would otherwise widen it.
    // Cutting the middle keeps the start of the path and its last folder in view.
    gtk_label_set_ellipsize(GTK_LABEL(label_descargas_defecto), PANGO_ELLIPSIZE_MIDDLE);
    GtkWidget *label_aceptar_archivos =
        Adjuntar(tabla_archivos, gtk_label_new("Aceptar archivos de:"), 0, 2, GTK_FILL, SIN_OPCIONES, 0, 5);
    gtk_misc_set_alignment(GTK_MISC(label_aceptar_archivos), 0, 0.5);
    GtkWidget *caja_aceptar_archivos = Adjuntar(tabla_archivos, gtk_hbox_new(FALSE, 10), 1, 2, GTK_FILL, GTK_FILL, 0, 5);
    GtkWidget *Archivos_todos =
        Empaquetar(caja_aceptar_archivos, gtk_radio_button_new_with_label(NULL, "Todos"), FALSE, FALSE, 0);
    // Joins the group of Archivos_todos, which as the first of the group starts active until the
    // "show" handler sets the stored choice.
    GtkWidget *Archivos_nadie = Empaquetar(
        caja_aceptar_archivos,
        gtk_radio_button_new_with_label(gtk_radio_button_get_group(GTK_RADIO_BUTTON(Archivos_todos)), "Nadie"),
        FALSE, FALSE, 0);

    // Packed outside the notebook, so "Aceptar" and "Cerrar" stay in view under each tab;
    // accepting reads the settings of all tabs at once.
    GtkWidget *hbox14 = Empaquetar(vbox8, gtk_hbox_new(FALSE, 0), FALSE, FALSE, 0);
    GtkWidget *hseparator4 = Empaquetar(hbox14, gtk_hseparator_new(), TRUE, TRUE, 0);
    GtkWidget *boton_aceptar_preferencias = Boton_Con_Borde(hbox14, 10);
    Cara_Boton aceptar = Crear_Cara(boton_aceptar_preferencias, "gtk-yes", "Aceptar");
    GtkWidget *boton_cerrar_preferencias = Boton_Con_Borde(hbox14, 10);
    Cara_Boton cerrar = Crear_Cara(boton_cerrar_preferencias, "gtk-close", "Cerrar");

    // No "delete_event" handler: the frame's close destroys the window, and "destroy" clears the flag.
    g_signal_connect(ventana, "destroy", G_CALLBACK(ventana_preferencias_destroy), NULL);
    g_signal_connect(ventana, "show", G_CALLBACK(ventana_preferencias_show), NULL);
    g_signal_connect(Usar_hostname, "toggled", G_CALLBACK(Usar_hostname_toggled), NULL);
    g_signal_connect(Descubrir_red, "toggled", G_CALLBACK(Descubrir_red_toggled), NULL);
    g_signal_connect(boton_generar_clave, "clicked", G_CALLBACK(boton_generar_clave_clicked), NULL);
    g_signal_connect(Mostrar_clave, "toggled", G_CALLBACK(Mostrar_clave_toggled), NULL);
    g_signal_connect(boton_elegir_descargas, "clicked", G_CALLBACK(boton_elegir_descargas_clicked), NULL);
    g_signal_connect(boton_borrar_historial, "clicked", G_CALLBACK(boton_borrar_historial_clicked), NULL);
    g_signal_connect(boton_aceptar_preferencias, "clicked", G_CALLBACK(boton_aceptar_preferencias_clicked), NULL);
    g_signal_connect(boton_cerrar_preferencias, "clicked", G_CALLBACK(boton_cerrar_preferencias_clicked), NULL);

    // The handlers reach the settings through these names, so a new setting needs its entry here
    // as well as a line in the "show" handler and one in the accept handler. A name left out makes
    // lookup_widget return NULL with a warning.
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
               {secciones, "secciones"},
               {tabla_red, "tabla_red"},
               {etiqueta_red, "etiqueta_red"},
               {Descubrir_red, "Descubrir_red"},
               {label30, "label30"},
               {Unirse_red, "Unirse_red"},
               {label31, "label31"},
               {tabla_privacidad, "tabla_privacidad"},
               {etiqueta_privacidad, "etiqueta_privacidad"},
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
               {tabla_historial, "tabla_historial"},
               {etiqueta_historial, "etiqueta_historial"},
               {Guardar_conversacion, "Guardar_conversacion"},
               {label37, "label37"},
               {hbox25, "hbox25"},
               {boton_borrar_historial, "boton_borrar_historial"},
               {label38, "label38"},
               {tabla_archivos, "tabla_archivos"},
               {etiqueta_archivos, "etiqueta_archivos"},
               {label_descargas, "label_descargas"},
               {caja_descargas, "caja_descargas"},
               {Texto_descargas, "Texto_descargas"},
               {boton_elegir_descargas, "boton_elegir_descargas"},
               {label_elegir, "label_elegir"},
               {label_descargas_defecto, "label_descargas_defecto"},
               {label_aceptar_archivos, "label_aceptar_archivos"},
               {caja_aceptar_archivos, "caja_aceptar_archivos"},
               {Archivos_todos, "Archivos_todos"},
               {Archivos_nadie, "Archivos_nadie"},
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
