#include "avisos.hpp"

#include <cstdio>

#include "util.hpp"

static const char NOMBRE_SERVICIO[] = "org.freedesktop.Notifications";
static const char RUTA_SERVICIO[] = "/org/freedesktop/Notifications";
static const char ICONO[] = "parlox";  // installed as hicolor/scalable/apps/parlox.svg
static const char APLICACION[] = "Parlox";

enum Estado_Servicio {
    SERVICIO_DESCONOCIDO,  // not asked yet, or its capabilities not read yet
    SERVICIO_PRESENTE,
    SERVICIO_AUSENTE,
};

static GtkWidget *ventana_avisos;
static guint vigilancia;           // the watch on the service's name; 0 before the first notification
static GDBusConnection *bus;       // the session bus, from the watch, while the service is there
static int servicio = SERVICIO_DESCONOCIDO;
static int marcado;                // the service reads bodies as markup
static char *pendiente;            // the newest body not sent yet
static const char *categoria_pendiente = "im.received";  // and its kind
static int en_camino;              // a Notify sent, its answer not in yet
static guint32 id_aviso;           // the service's id for this program's notification; 0: none yet
static int ausencia_contada;
static const char *motivo_ausencia = "";
static GCancellable *cancelable;   // every call to the current service

// `cuerpo` (taken) cut to MAX_CARACTERES_AVISO characters with an ellipsis after them.
static char *Cortar_Cuerpo(char *cuerpo)
{
    if (g_utf8_strlen(cuerpo, -1) <= MAX_CARACTERES_AVISO)
        return cuerpo;
    *g_utf8_offset_to_pointer(cuerpo, MAX_CARACTERES_AVISO) = '\0';
    char *cortado = g_strconcat(cuerpo, "\u2026", NULL);
    g_free(cuerpo);
    return cortado;
}

char *Cuerpo_Aviso(const char *nick, const char *texto)
{
    char *nick_visible = Nombre_Visible(nick);
    char *texto_visible = Texto_Visible(texto);
    char *cuerpo = g_strdup_printf("<%s>: %s", nick_visible, texto_visible);
    g_free(texto_visible);
    g_free(nick_visible);
    return Cortar_Cuerpo(cuerpo);
}

static void Contar_Ausencia(const char *motivo)
{
    if (!ausencia_contada)
        printf("Sin servicio de notificaciones (%s): los avisos de escritorio no se muestran\n", motivo);
    ausencia_contada = 1;
}

// Every call in progress to the service is abandoned: its answer, if one comes, is not looked at.
static void Olvidar_Servicio()
{
    if (cancelable != NULL) {
        g_cancellable_cancel(cancelable);
        g_clear_object(&cancelable);
    }
    g_clear_object(&bus);
    en_camino = 0;
    id_aviso = 0;  // a notification id means nothing to another instance of the service
}

static void Enviar_Pendiente();

// The service's answer to Notify: the id the next notification replaces. A call that failed (the
// service gone, or no answer within the bus's time-out of 25 s) leaves the id as it was.
static void Aviso_Enviado(GObject *conexion, GAsyncResult *resultado, gpointer)
{
    GError *error = NULL;
    GVariant *respuesta = g_dbus_connection_call_finish(G_DBUS_CONNECTION(conexion), resultado, &error);
    if (respuesta == NULL) {
        int cancelada = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // A service that has just left: the watch reports it.
        int ido = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
        if (!cancelada && !ido)
            Contar_Ausencia(error->message);
        g_error_free(error);
        if (cancelada)  // abandoned by whoever cancelled it, who has reset the state
            return;
    } else {
        g_variant_get(respuesta, "(u)", &id_aviso);
        g_variant_unref(respuesta);
    }
    en_camino = 0;
    Enviar_Pendiente();
}

// Sends the pending body unless a Notify is still on its way. One at a time: a notification sent
// before the answer to the previous one could only replace the notification before that (or none,
// for the first), and the service would show two. What comes meanwhile waits here, the newest
// replacing older ones, and goes once the answer (or the call's failure) is in. Nothing here waits
// for the bus: the call is sent and its answer comes back through the main loop.
static void Enviar_Pendiente()
{
    if (servicio != SERVICIO_PRESENTE || en_camino || pendiente == NULL)
        return;
    // A service that takes markup would read "<nick>" as a tag.
    char *cuerpo = marcado ? g_markup_escape_text(pendiente, -1) : g_strdup(pendiente);
    g_clear_pointer(&pendiente, g_free);
    GVariantBuilder pistas;
    g_variant_builder_init(&pistas, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&pistas, "{sv}", "desktop-entry", g_variant_new_string("parlox"));
    g_variant_builder_add(&pistas, "{sv}", "category", g_variant_new_string(categoria_pendiente));
    GVariant *parametros = g_variant_new("(susss@asa{sv}i)", APLICACION, id_aviso, ICONO, "Parlox", cuerpo,
                                         g_variant_new_strv(NULL, 0), &pistas, -1);
    en_camino = 1;
    g_dbus_connection_call(bus, NOMBRE_SERVICIO, RUTA_SERVICIO, NOMBRE_SERVICIO, "Notify", parametros,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancelable, Aviso_Enviado, NULL);
    g_free(cuerpo);
}

static void Capacidades_Leidas(GObject *conexion, GAsyncResult *resultado, gpointer)
{
    GError *error = NULL;
    GVariant *respuesta = g_dbus_connection_call_finish(G_DBUS_CONNECTION(conexion), resultado, &error);
    marcado = 0;
    if (respuesta == NULL) {
        int cancelada = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (cancelada)  // the service left meanwhile, or the module stopped
            return;
    } else {
        GVariantIter *capacidades;
        const char *capacidad;
        g_variant_get(respuesta, "(as)", &capacidades);
        while (g_variant_iter_next(capacidades, "&s", &capacidad))
            if (g_strcmp0(capacidad, "body-markup") == 0)
                marcado = 1;
        g_variant_iter_free(capacidades);
        g_variant_unref(respuesta);
    }
    servicio = SERVICIO_PRESENTE;
    Enviar_Pendiente();
}

// The watch reports on the main loop, and got the bus without waiting for it. Until the service's
// capabilities are read, a notification waits.
static void Servicio_Aparecido(GDBusConnection *conexion, const gchar *, const gchar *, gpointer)
{
    Olvidar_Servicio();
    cancelable = g_cancellable_new();
    bus = G_DBUS_CONNECTION(g_object_ref(conexion));
    servicio = SERVICIO_DESCONOCIDO;
    g_dbus_connection_call(conexion, NOMBRE_SERVICIO, RUTA_SERVICIO, NOMBRE_SERVICIO, "GetCapabilities", NULL,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancelable, Capacidades_Leidas,
                           NULL);
}

static void Servicio_Desaparecido(GDBusConnection *conexion, const gchar *, gpointer)
{
    Olvidar_Servicio();
    servicio = SERVICIO_AUSENTE;
    motivo_ausencia = conexion == NULL ? "no hay bus de sesion" : "nadie atiende en el bus de sesion";
    if (pendiente != NULL) {
        Contar_Ausencia(motivo_ausencia);
        g_clear_pointer(&pendiente, g_free);
    }
}

static void Ventana_Activada(GObject *ventana, GParamSpec *, gpointer)
{
    if (gtk_window_is_active(GTK_WINDOW(ventana)))
        gtk_window_set_urgency_hint(GTK_WINDOW(ventana), FALSE);
}

void Iniciar_Avisos(GtkWidget *ventana)
{
    if (ventana_avisos == ventana)
        return;
    ventana_avisos = ventana;
    g_signal_connect(ventana, "notify::is-active", G_CALLBACK(Ventana_Activada), NULL);
}

void Terminar_Avisos()
{
    if (vigilancia != 0)
        g_bus_unwatch_name(vigilancia);
    vigilancia = 0;
    Olvidar_Servicio();
    g_clear_pointer(&pendiente, g_free);
    servicio = SERVICIO_DESCONOCIDO;
    ausencia_contada = 0;
}

static int Ventana_Atendida()
{
    GdkWindow *ventana = ventana_avisos->window;
    return gtk_window_is_active(GTK_WINDOW(ventana_avisos)) && ventana != NULL &&
           !(gdk_window_get_state(ventana) & GDK_WINDOW_STATE_ICONIFIED);
}

// Marks the window and shows `cuerpo` (taken) as this program's notification, unless the user is
// looking at the window.
static void Avisar(char *cuerpo, const char *categoria)
{
    if (ventana_avisos == NULL || Ventana_Atendida()) {
        g_free(cuerpo);
        return;
    }
    gtk_window_set_urgency_hint(GTK_WINDOW(ventana_avisos), TRUE);

    g_free(pendiente);
    pendiente = cuerpo;
    categoria_pendiente = categoria;
    switch (servicio) {
    case SERVICIO_PRESENTE:
        Enviar_Pendiente();
        break;
    case SERVICIO_AUSENTE:
        Contar_Ausencia(motivo_ausencia);
        g_clear_pointer(&pendiente, g_free);
        break;
    default:
        // The first notification waits for the bus to tell whether anyone serves it (starting a
        // service that is installed but not running).
        if (vigilancia == 0)
            vigilancia = g_bus_watch_name(G_BUS_TYPE_SESSION, NOMBRE_SERVICIO, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                          Servicio_Aparecido, Servicio_Desaparecido, NULL, NULL);
    }
}

void Avisar_Mencion(const char *nick, const char *texto) { Avisar(Cuerpo_Aviso(nick, texto), "im.received"); }

char *Cuerpo_Aviso_Archivo(const char *nombre)
{
    char *visible = Nombre_Visible(nombre);
    char *cuerpo = g_strdup_printf("recibido %s", visible);
    g_free(visible);
    return Cortar_Cuerpo(cuerpo);
}

void Avisar_Archivo(const char *nombre) { Avisar(Cuerpo_Aviso_Archivo(nombre), "transfer.complete"); }
