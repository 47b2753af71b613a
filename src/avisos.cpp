/*
 * Turns a mention into an urgency hint on the window and a desktop notification, unless the user
 * already has that window in front. The body waits in pendiente while the bus is asked, first for
 * the service's name and then for its capabilities; the answer either shows the body or drops it.
 * Later mentions act at once on the state those callbacks left in servicio. Iniciar_Avisos has to
 * come first, since without a window a mention does nothing.
 */
#include "avisos.hpp"

#include <libnotify/notify.h>

#include <cstdio>

#include "util.hpp"

static const char NOMBRE_SERVICIO[] = "org.freedesktop.Notifications";
static const char RUTA_SERVICIO[] = "/org/freedesktop/Notifications";
static const char ICONO[] = "parlox";  // installed as hicolor/scalable/apps/parlox.svg

enum Estado_Servicio { SERVICIO_DESCONOCIDO, SERVICIO_PRESENTE, SERVICIO_AUSENTE };

static GtkWidget *ventana_avisos;
static NotifyNotification *notificacion;  // one for the whole run, so each replaces the last
static guint vigilancia;                  // the watch on the service's name; 0 before the first
// Stays unknown until the capabilities are read, not merely until the name appears, so no body is
// shown before marcado is settled.
static int servicio = SERVICIO_DESCONOCIDO;
static int marcado;                       // the service reads bodies as markup
static char *pendiente;                   // body waiting for the service's answer
// Terminar_Avisos leaves this set, so the absence is printed at most once per run.
static int ausencia_contada;
static const char *motivo_ausencia = "";
// Created with the watch and replaced after each cancellation, because a cancelled one would make
// the next call fail at once.
static GCancellable *cancelable;

// The caller frees the result. The limit counts characters, not bytes, so the cut never splits a
// UTF-8 sequence; a longer body keeps MAX_CARACTERES_AVISO characters plus the ellipsis, one more
// than the limit. Cutting happens before any markup escaping, so an entity such as "&lt;" cannot
// be halved.
char *Cuerpo_Aviso(const char *nick, const char *texto)
{
    char *nick_visible = Texto_Visible(nick);
    char *texto_visible = Texto_Visible(texto);
    char *cuerpo = g_strdup_printf("<%s>: %s", nick_visible, texto_visible);
    g_free(texto_visible);
    g_free(nick_visible);
    if (g_utf8_strlen(cuerpo, -1) <= MAX_CARACTERES_AVISO)
        return cuerpo;
    *g_utf8_offset_to_pointer(cuerpo, MAX_CARACTERES_AVISO) = '\0';
    char *cortado = g_strconcat(cuerpo, "\u2026", NULL);
    g_free(cuerpo);
    return cortado;
}

static void Contar_Ausencia(const char *motivo)
{
    if (!ausencia_contada)
        printf("Sin servicio de notificaciones (%s): los avisos de escritorio no se muestran\n", motivo);
    ausencia_contada = 1;
}

// Needs pendiente set, and leaves it NULL even when showing fails: a failed body is not retried,
// but servicio stays as it was and the next mention tries again. With marcado set, "<ana>: hola"
// goes out as "&lt;ana&gt;: hola".
static void Mostrar_Pendiente()
{
    if (!notify_is_initted())
        notify_init("Parlox");
    // A service that takes markup would read "<nick>" as a tag.
    char *cuerpo = marcado ? g_markup_escape_text(pendiente, -1) : g_strdup(pendiente);
    if (notificacion == NULL) {
        notificacion = notify_notification_new("Parlox", cuerpo, ICONO);
        notify_notification_set_hint_string(notificacion, "desktop-entry", "parlox");
        notify_notification_set_category(notificacion, "im.received");
    } else {
        notify_notification_update(notificacion, "Parlox", cuerpo, ICONO);
    }
    GError *error = NULL;
    if (!notify_notification_show(notificacion, &error)) {
        Contar_Ausencia(error->message);
        g_error_free(error);
    }
    g_free(cuerpo);
    g_clear_pointer(&pendiente, g_free);
}

static void Capacidades_Leidas(GObject *conexion, GAsyncResult *resultado, gpointer)
{
    GError *error = NULL;
    GVariant *respuesta = g_dbus_connection_call_finish(G_DBUS_CONNECTION(conexion), resultado, &error);
    if (respuesta == NULL) {
        // A cancelled call must leave servicio alone, or it would overwrite the absent or unknown
        // state set by whoever cancelled. Any other error still counts as a present service, one
        // that takes plain text.
        int cancelada = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_error_free(error);
        if (cancelada)  // the service left meanwhile, or the module stopped
            return;
        marcado = 0;
    } else {
        GVariantIter *capacidades;
        const char *capacidad;
        marcado = 0;
        g_variant_get(respuesta, "(as)", &capacidades);
        // "&s" lends a string that belongs to the reply, so it is not freed here and the reply is
        // released after the loop.
        while (g_variant_iter_next(capacidades, "&s", &capacidad))
            if (g_strcmp0(capacidad, "body-markup") == 0)
                marcado = 1;
        g_variant_iter_free(capacidades);
        g_variant_unref(respuesta);
    }
    servicio = SERVICIO_PRESENTE;
    if (pendiente != NULL)
        Mostrar_Pendiente();
}

// The watch reports on the main loop, so no step here waits for the bus.
static void Servicio_Aparecido(GDBusConnection *conexion, const gchar *, const gchar *, gpointer)
{
    g_dbus_connection_call(conexion, NOMBRE_SERVICIO, RUTA_SERVICIO, NOMBRE_SERVICIO, "GetCapabilities", NULL,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancelable, Capacidades_Leidas,
                           NULL);
}

// GIO also calls this when the name has no owner at the start, and with a NULL connection when the
// bus cannot be reached. The watch stays on, so a service that appears later is still picked up.
static void Servicio_Desaparecido(GDBusConnection *conexion, const gchar *, gpointer)
{
    g_cancellable_cancel(cancelable);
    g_object_unref(cancelable);
    cancelable = g_cancellable_new();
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
    // A second call with the same window would connect the handler twice.
    if (ventana_avisos == ventana)
        return;
    ventana_avisos = ventana;
    g_signal_connect(ventana, "notify::is-active", G_CALLBACK(Ventana_Activada), NULL);
}

void Terminar_Avisos()
{
    // Unwatching comes first so that no handler starts another call; cancelling then sends a reply
    // still in flight down the early return of Capacidades_Leidas. With vigilancia at 0 and the
    // state unknown, a later mention starts a new watch.
    if (vigilancia != 0)
        g_bus_unwatch_name(vigilancia);
    vigilancia = 0;
    if (cancelable != NULL) {
        g_cancellable_cancel(cancelable);
        g_clear_object(&cancelable);
    }
    g_clear_object(&notificacion);
    if (notify_is_initted())
        notify_uninit();
    g_clear_pointer(&pendiente, g_free);
    servicio = SERVICIO_DESCONOCIDO;
}

// The GdkWindow is NULL until the widget is realized, which counts as not attended. Needs
// ventana_avisos set, which Avisar_Mencion tests first.
static int Ventana_Atendida()
{
    GdkWindow *ventana = ventana_avisos->window;
    return gtk_window_is_active(GTK_WINDOW(ventana_avisos)) && ventana != NULL &&
           !(gdk_window_get_state(ventana) & GDK_WINDOW_STATE_ICONIFIED);
}

void Avisar_Mencion(const char *nick, const char *texto)
{
    if (ventana_avisos == NULL || Ventana_Atendida())
        return;
    gtk_window_set_urgency_hint(GTK_WINDOW(ventana_avisos), TRUE);

    // The newest mention wins: three arriving before the service answers give one notification,
    // with the third one's body.
    g_free(pendiente);
    pendiente = Cuerpo_Aviso(nick, texto);
    switch (servicio) {
    case SERVICIO_PRESENTE:
        Mostrar_Pendiente();
        break;
    case SERVICIO_AUSENTE:
        Contar_Ausencia(motivo_ausencia);
        g_clear_pointer(&pendiente, g_free);
        break;
    default:
        // The first notification waits for the bus to tell whether anyone serves it (starting a
        // service that is installed but not running).
        if (vigilancia == 0) {
            cancelable = g_cancellable_new();
            vigilancia = g_bus_watch_name(G_BUS_TYPE_SESSION, NOMBRE_SERVICIO, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                          Servicio_Aparecido, Servicio_Desaparecido, NULL, NULL);
        }
    }
}
