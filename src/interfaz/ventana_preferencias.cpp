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

void boton_preferencias_clicked(GtkButton *, gpointer)
{
    Abrir_Ventana(&estado_ventana_preferencias, &ventana_preferencias, create_ventana_preferencias,
                  gtk_widget_show);
}

static void ventana_preferencias_destroy(GtkObject *, gpointer) { estado_ventana_preferencias = 0; }

static void Descubrir_red_toggled(GtkToggleButton *togglebutton, gpointer user_data);

static void Poner_Numero(const char *nombre_entrada, int valor)
{
    char texto[16];
    g_snprintf(texto, sizeof texto, "%d", valor);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, nombre_entrada)), texto);
}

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
    Descubrir_red_toggled(NULL, NULL);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), config->llave);
    gtk_widget_set_visible(lookup_widget(ventana_preferencias, "label35"), is_Clave_De_Fabrica(config->llave));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Solo_cifradas")),
                                 config->cifrado);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(ventana_preferencias, "Guardar_conversacion")),
                                 config->historial);
}

static void boton_borrar_historial_clicked(GtkButton *, gpointer)
{
    Confirmar_Borrar_Historial(ventana_preferencias);
}

static void boton_generar_clave_clicked(GtkButton *, gpointer)
{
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

static void boton_aceptar_preferencias_clicked(GtkButton *, gpointer)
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

static void boton_cerrar_preferencias_clicked(GtkButton *, gpointer)
{
    Cerrar_Ventana(&estado_ventana_preferencias, ventana_preferencias);
}

// ---- The window ----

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

    GtkWidget *table3 = Mostrar(gtk_table_new(5, 2, FALSE));
    gtk_container_add(GTK_CONTAINER(frame1), table3);
    gtk_container_set_border_width(GTK_CONTAINER(table3), 5);

    GtkWidget *label14 = Adjuntar(table3, gtk_label_new("Nombre de red:"), 0, 0, GTK_FILL, SIN_OPCIONES, 5, 5);
    gtk_misc_set_alignment(GTK_MISC(label14), 0, 0.5);

    GtkWidget *Usar_hostname = Adjuntar(table3, gtk_radio_button_new_with_mnemonic(NULL, "Usar nombre del Equipo."),
                                        1, 1, GTK_FILL, SIN_OPCIONES, 0, 0);
    gtk_radio_button_set_group(GTK_RADIO_BUTTON(Usar_hostname), NULL);
    GSList *grupo_nombre = gtk_radio_button_get_group(GTK_RADIO_BUTTON(Usar_hostname));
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
    // A row of its own under the time-outs; the table grows by it.
    GtkWidget *Descubrir_red = Adjuntar(table3, gtk_check_button_new(), 1, 5, GTK_FILL, SIN_OPCIONES, 0, 0);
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
    gtk_entry_set_visibility(GTK_ENTRY(Texto_clave), FALSE);
    gtk_entry_set_width_chars(GTK_ENTRY(Texto_clave), 17);
    Nombrar(Texto_clave, "Clave del grupo");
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
    g_signal_connect(ventana, "show", G_CALLBACK(ventana_preferencias_show), NULL);
    g_signal_connect(Usar_hostname, "toggled", G_CALLBACK(Usar_hostname_toggled), NULL);
    g_signal_connect(Descubrir_red, "toggled", G_CALLBACK(Descubrir_red_toggled), NULL);
    g_signal_connect(boton_generar_clave, "clicked", G_CALLBACK(boton_generar_clave_clicked), NULL);
    g_signal_connect(Mostrar_clave, "toggled", G_CALLBACK(Mostrar_clave_toggled), NULL);
    g_signal_connect(boton_borrar_historial, "clicked", G_CALLBACK(boton_borrar_historial_clicked), NULL);
    g_signal_connect(boton_aceptar_preferencias, "clicked", G_CALLBACK(boton_aceptar_preferencias_clicked), NULL);
    g_signal_connect(boton_cerrar_preferencias, "clicked", G_CALLBACK(boton_cerrar_preferencias_clicked), NULL);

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
