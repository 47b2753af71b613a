// Urgency hint and desktop notifications on the real main window, with a private session bus and a
// scripted notification service started by the test.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "avisos.hpp"
#include "ventana_principal.hpp"
#include "enlace_guionizado.hpp"
#include "entorno.hpp"
#include "proceso.hpp"
#include "net.hpp"
#include "programa.hpp"
#include "tramas.hpp"
#include "transporte.hpp"
#include "util.hpp"

// What the scripted service received: one entry per call, in order.
struct Llamada {
    std::string metodo, app_name, app_icon, summary, body, entrada_escritorio, categoria;
    guint32 replaces_id = 0, id = 0;
};

// A process started with its standard output on a pipe; the first line it writes is read back. It
// is killed with this test program, however that ends.
class Proceso {
public:
    bool Arrancar(const std::vector<std::string> &argumentos, std::string *primera_linea)
    {
        std::vector<const char *> argv;
        for (const std::string &a : argumentos)
            argv.push_back(a.c_str());
        argv.push_back(NULL);
        std::string error;
        if (!Arrancar_Proceso(argv.data(), &pid, primera_linea, &error)) {
            ADD_FAILURE() << argumentos[0] << ": " << error;
            return false;
        }
        return !primera_linea->empty();
    }
    void Parar()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            kill(pid, SIGCONT);  // a stopped process takes the signal once it runs
            waitpid(pid, NULL, 0);
        }
        pid = 0;
    }
    void Seguir() { kill(pid, SIGCONT); }
    // Stopped by a signal: the state in /proc/PID/stat is "T".
    bool Parado() const
    {
        std::string estado = Leer_Fichero("/proc/" + std::to_string(pid) + "/stat");
        size_t fin = estado.rfind(')');
        return fin != std::string::npos && estado.compare(fin, 3, ") T") == 0;
    }
    ~Proceso() { Parar(); }

private:
    GPid pid = 0;
};

// The session bus of this test process: no service directories, so nothing but what a test starts
// can own a name on it. It listens on an abstract socket, which belongs to the test's own network
// namespace, and its configuration file is gone once it has read it: nothing is left on disk.
static Proceso bus;

static bool Iniciar_Bus()
{
    static bool iniciado;
    if (iniciado)
        return getenv("DBUS_SESSION_BUS_ADDRESS") != NULL;
    iniciado = true;
    Directorio_Temporal dir;
    std::string config = dir.Fichero("bus.conf");
    Escribir_Fichero(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:abstract=parlox-avisos-" +
                                 std::to_string(getpid()) +
                                 "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    std::string direccion;
    if (!bus.Arrancar({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, &direccion)) {
        ADD_FAILURE() << "dbus-daemon did not start";
        return false;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", direccion.c_str(), 1);
    return true;
}

// The scripted notification service (tests/entorno/servidor_notificaciones.py, run by Debian's python3).
// `pararse`: it stops itself after recording each call, before answering it.
class Servicio {
public:
    void Arrancar(const std::vector<std::string> &capacidades = {"body"}, bool pararse = false)
    {
        std::vector<std::string> argumentos = {"/usr/bin/python3", Guion()};
        if (pararse)
            argumentos.push_back("--pararse");
        argumentos.push_back(registro.Fichero("llamadas"));
        argumentos.insert(argumentos.end(), capacidades.begin(), capacidades.end());
        std::string listo;
        ASSERT_TRUE(proceso.Arrancar(argumentos, &listo) && listo == "listo")
            << "the scripted notification service did not start: " << listo;
    }
    void Parar() { proceso.Parar(); }
    void Seguir() { proceso.Seguir(); }
    bool Parado() const { return proceso.Parado(); }

    std::vector<Llamada> Llamadas(const char *metodo = "Notify")
    {
        std::vector<Llamada> llamadas;
        std::string texto = Leer_Fichero(registro.Fichero("llamadas"));
        gchar **lineas = g_strsplit(texto.c_str(), "\n", -1);
        for (gchar **l = lineas; *l != NULL; l++) {
            if (**l == '\0')
                continue;
            GError *error = NULL;
            GVariant *v = g_variant_parse(G_VARIANT_TYPE("(sssssa{ss}uu)"), *l, NULL, NULL, &error);
            if (v == NULL) {
                ADD_FAILURE() << "unreadable record line: " << *l << ": " << error->message;
                g_error_free(error);
                continue;
            }
            const char *m, *app, *icono, *resumen, *cuerpo;
            GVariant *pistas;
            Llamada llamada;
            g_variant_get(v, "(&s&s&s&s&s@a{ss}uu)", &m, &app, &icono, &resumen, &cuerpo, &pistas,
                          &llamada.replaces_id, &llamada.id);
            const char *pista = NULL;
            if (g_variant_lookup(pistas, "desktop-entry", "&s", &pista))
                llamada.entrada_escritorio = pista;
            if (g_variant_lookup(pistas, "category", "&s", &pista))
                llamada.categoria = pista;
            llamada.metodo = m, llamada.app_name = app, llamada.app_icon = icono;
            llamada.summary = resumen, llamada.body = cuerpo;
            g_variant_unref(pistas);
            g_variant_unref(v);
            if (llamada.metodo == metodo)
                llamadas.push_back(llamada);
        }
        g_strfreev(lineas);
        return llamadas;
    }
    bool Esperar_Notify(size_t cuantas, int ms = 5000)
    {
        return Esperar([&] { return Llamadas().size() >= cuantas; }, ms);
    }
    // The program has seen this service: it asked for its capabilities.
    bool Esperar_Visto() { return Esperar([&] { return !Llamadas("GetCapabilities").empty(); }); }
    // The service recorded `cuantas` calls of `metodo` and stopped itself before answering the last.
    bool Esperar_Parado_En(const char *metodo, size_t cuantas)
    {
        return Esperar([&] { return Llamadas(metodo).size() >= cuantas && Parado(); });
    }

private:
    static std::string Guion()
    {
        return std::string(PARLOX_FUENTES) + "/tests/entorno/servidor_notificaciones.py";
    }
    Directorio_Temporal registro;
    Proceso proceso;
};

// The flags field of the window's WM_HINTS as the X server holds it; -1 when it has none.
static long Banderas_WM_HINTS(GtkWidget *ventana)
{
    std::string id = std::to_string(GDK_WINDOW_XID(ventana->window));
    std::string valor = Ejecutar("xprop -id " + id + " -f WM_HINTS 32i ' $0' WM_HINTS 2>/dev/null");
    size_t espacio = valor.find(' ');
    if (valor.find("WM_HINTS") != 0 || espacio == std::string::npos)
        return -1;
    return strtol(valor.c_str() + espacio + 1, NULL, 10);
}

static bool Urgente(GtkWidget *ventana)
{
    long banderas = Banderas_WM_HINTS(ventana);
    return banderas >= 0 && (banderas & (1L << 8)) != 0;  // UrgencyHint
}

// The longest time the main loop went without running a 10 ms timeout: how long one iteration held
// it, give or take the period. It counts only while the test is iterating the loop; Olvidar_Hueco
// skips a wait the test made by itself.
class Vigia_Bucle {
public:
    Vigia_Bucle() : ultimo(g_get_monotonic_time()), fuente(g_timeout_add(10, Latido, this)) {}
    ~Vigia_Bucle() { g_source_remove(fuente); }
    void Olvidar_Hueco() { ultimo = g_get_monotonic_time(); }
    gint64 Peor_ms() const { return peor / 1000; }

private:
    static gboolean Latido(gpointer datos)
    {
        Vigia_Bucle *v = static_cast<Vigia_Bucle *>(datos);
        gint64 ahora = g_get_monotonic_time();
        v->peor = std::max(v->peor, ahora - v->ultimo);
        v->ultimo = ahora;
        return G_SOURCE_CONTINUE;
    }
    gint64 ultimo, peor = 0;
    guint fuente;
};

// Generous: a main loop held by a call to the service stays held for the bus's time-out (25 s).
constexpr gint64 MAX_ITERACION_MS = 1000;

static std::string Conversacion() { return Texto_De_Vista(Widget_Principal("Texto_conversacion")); }

class Avisos : public testing::Test {
protected:
    void SetUp() override
    {
        // The bus comes first: the process keeps the first session bus it reaches.
        ASSERT_TRUE(Iniciar_Bus());
        if (delante == NULL) {
            delante = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(delante), "Delante");
            gtk_window_set_default_size(GTK_WINDOW(delante), 300, 200);
        }
        ASSERT_NO_FATAL_FAILURE(servicio.Arrancar());
        Terminar_Avisos();  // each test starts with the module as the program starts it
        Vaciar_Tabla_Peers();
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "",
                                 0);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(Widget_Principal("menu_normal")), TRUE);
        Set_Nombre("ana");
        Activar(Ventana_Principal_Prueba());
        ASSERT_TRUE(Esperar([] { return !Urgente(Ventana_Principal_Prueba()); }));
        Tomar_Log();
        vigia = std::make_unique<Vigia_Bucle>();
    }
    void TearDown() override
    {
        if (vigia != NULL) {
            EXPECT_LT(vigia->Peor_ms(), MAX_ITERACION_MS) << "the main loop was held";
        }
        vigia.reset();
        Vaciar_Tabla_Peers();
        for (int fd : lejanos)
            close(fd);
        Cerrar_Dialogos();
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(Widget_Principal("menu_normal")), TRUE);
        for (const Mensaje_Log &m : Tomar_Log())
            EXPECT_FALSE(m.nivel & G_LOG_LEVEL_WARNING) << m.dominio << ": " << m.texto;
    }
    // Gives `ventana` the focus through the window manager and waits until the toolkit sees it.
    static void Activar(GtkWidget *ventana)
    {
        gtk_widget_show(ventana);
        gtk_window_present(GTK_WINDOW(ventana));
        ASSERT_TRUE(Esperar([&] { return gtk_window_is_active(GTK_WINDOW(ventana)); }))
            << gtk_window_get_title(GTK_WINDOW(ventana)) << " did not become active";
        Iterar_Bucle(50);
    }
    // Another window of the desktop in front, with the focus.
    void Detras_De_Otra()
    {
        Activar(delante);
        ASSERT_FALSE(gtk_window_is_active(GTK_WINDOW(Ventana_Principal_Prueba())));
    }
    int Par(const char *nombre)
    {
        int fd = Anhadir_Peer_Local(nombre, "10.0.0.1");
        lejanos.push_back(fd);
        return fd;
    }
    // Text from the far end of a peer; the tick takes it in when the test next runs the main loop.
    void Decir(int lejano, const std::string &texto)
    {
        ASSERT_EQ(send(lejano, texto.data(), texto.size(), 0), (ssize_t)texto.size());
    }
    void Esperar_Linea(const std::string &linea)
    {
        ASSERT_TRUE(Esperar([&] { return Conversacion().find(linea) != std::string::npos; })) << Conversacion();
    }

    // Starts another service in the test's course; the test waits for it by itself meanwhile.
    void Arrancar(Servicio &otro, const std::vector<std::string> &capacidades = {"body"}, bool pararse = false)
    {
        ASSERT_NO_FATAL_FAILURE(otro.Arrancar(capacidades, pararse));
        vigia->Olvidar_Hueco();
    }

    static GtkWidget *delante;
    Servicio servicio;
    std::vector<int> lejanos;
    std::unique_ptr<Vigia_Bucle> vigia;
};

GtkWidget *Avisos::delante;

TEST_F(Avisos, MentionBehindAnotherWindowNotifiesOncePerTickReplacingAndActivatingClearsTheHint)
{
    int a = Par("pepe");
    int b = Par("luis");
    ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());

    // A first mention: once its notification is out, the program knows the service.
    Decir(a, "ana?");
    ASSERT_TRUE(servicio.Esperar_Notify(1)) << "no Notify reached the service";
    EXPECT_TRUE(Esperar([] { return Urgente(Ventana_Principal_Prueba()); })) << "no urgency hint";
    std::vector<Llamada> llamadas = servicio.Llamadas();
    EXPECT_EQ(llamadas[0].summary, "Parlox");
    EXPECT_EQ(llamadas[0].body, "<pepe>: ana?");
    EXPECT_EQ(llamadas[0].app_icon, "parlox");
    EXPECT_EQ(llamadas[0].app_name, "Parlox");
    EXPECT_EQ(llamadas[0].entrada_escritorio, "parlox");
    EXPECT_EQ(llamadas[0].categoria, "im.received");
    EXPECT_EQ(llamadas[0].replaces_id, 0u);
    EXPECT_TRUE(Dialogos_Abiertos().empty()) << "the iconified window's notice came without iconifying";

    // Two mentions and a plain text in one tick: one notification, with the last mention, replacing
    // the one before rather than stacking another.
    Decir(a, "hola ana");
    Decir(b, "oye ana, mira");
    Decir(a, "nada");
    ASSERT_NO_FATAL_FAILURE(Esperar_Linea("<luis>: oye ana, mira\n"));
    // A mention in a later tick: whatever the first tick sent reaches the service before this one.
    Decir(a, "ana, sigues?");
    ASSERT_NO_FATAL_FAILURE(Esperar_Linea("<pepe>: ana, sigues?\n"));
    ASSERT_TRUE(Esperar([&] {
        std::vector<Llamada> l = servicio.Llamadas();
        return !l.empty() && l.back().body == "<pepe>: ana, sigues?";
    })) << "no Notify for the later tick";
    llamadas = servicio.Llamadas();
    ASSERT_EQ(llamadas.size(), 3u);
    EXPECT_EQ(llamadas[1].body, "<luis>: oye ana, mira");
    for (size_t i = 1; i < llamadas.size(); i++) {
        EXPECT_NE(llamadas[i].replaces_id, 0u) << "Notify " << i << " replaces nothing";
        EXPECT_EQ(llamadas[i].replaces_id, llamadas[0].id) << "Notify " << i;
    }

    Activar(Ventana_Principal_Prueba());
    EXPECT_TRUE(Esperar([] { return !Urgente(Ventana_Principal_Prueba()); })) << "the hint stays once active";
    EXPECT_EQ(Banderas_WM_HINTS(Ventana_Principal_Prueba()) & (1L << 8), 0);
}

TEST_F(Avisos, AServiceThatStopsBeforeAnsweringHoldsNothingAndTheNextNotificationStillReplacesTheLast)
{
    int a = Par("pepe");
    ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());
    servicio.Parar();
    Servicio colgado;
    ASSERT_NO_FATAL_FAILURE(Arrancar(colgado, {"body"}, true));

    // Stopped before answering GetCapabilities: the mentions of two ticks wait, the program goes on.
    Decir(a, "ana 1");
    ASSERT_NO_FATAL_FAILURE(Esperar_Linea("<pepe>: ana 1\n"));
    ASSERT_TRUE(colgado.Esperar_Parado_En("GetCapabilities", 1)) << "the program did not ask the service";
    Decir(a, "ana 2");
    ASSERT_NO_FATAL_FAILURE(Esperar_Linea("<pepe>: ana 2\n"));
    colgado.Seguir();
    // The answer lets the newest mention go; the service stops again before answering it.
    ASSERT_TRUE(colgado.Esperar_Parado_En("Notify", 1));
    std::vector<Llamada> llamadas = colgado.Llamadas();
    ASSERT_EQ(llamadas.size(), 1u);
    EXPECT_EQ(llamadas[0].body, "<pepe>: ana 2");
    EXPECT_EQ(llamadas[0].replaces_id, 0u);

    // Two more ticks with mentions while that first Notify has no answer: nothing goes before it
    // is in, since the id of the notification to replace is not known yet.
    Decir(a, "ana 3");
    ASSERT_NO_FATAL_FAILURE(Esperar_Linea("<pepe>: ana 3\n"));
    Decir(a, "ana 4");
    ASSERT_NO_FATAL_FAILURE(Esperar_Linea("<pepe>: ana 4\n"));
    colgado.Seguir();
    ASSERT_TRUE(colgado.Esperar_Parado_En("Notify", 2));
    llamadas = colgado.Llamadas();
    ASSERT_EQ(llamadas.size(), 2u);
    EXPECT_EQ(llamadas[1].body, "<pepe>: ana 4");
    EXPECT_EQ(llamadas[1].replaces_id, llamadas[0].id);

    // Answered, the service is used as before.
    colgado.Seguir();
    Decir(a, "ana 5");
    ASSERT_TRUE(colgado.Esperar_Parado_En("Notify", 3));
    llamadas = colgado.Llamadas();
    ASSERT_EQ(llamadas.size(), 3u);
    EXPECT_EQ(llamadas[2].body, "<pepe>: ana 5");
    EXPECT_EQ(llamadas[2].replaces_id, llamadas[0].id);
    EXPECT_TRUE(Urgente(Ventana_Principal_Prueba()));
    EXPECT_LT(vigia->Peor_ms(), MAX_ITERACION_MS) << "the main loop was held";
}

TEST_F(Avisos, MentionWhileIconifiedNotifiesBesidesTheNotice)
{
    int a = Par("pepe");
    GtkWidget *ventana = Ventana_Principal_Prueba();
    gtk_window_iconify(GTK_WINDOW(ventana));
    ASSERT_TRUE(Esperar([] { return ventana_minimizada == 1; })) << "no window manager iconified the window";
    Decir(a, "ana?");
    ASSERT_TRUE(servicio.Esperar_Notify(1));
    EXPECT_EQ(servicio.Llamadas()[0].body, "<pepe>: ana?");
    EXPECT_TRUE(Esperar([] { return ventana_minimizada == 0; })) << "the window was not restored";
    EXPECT_TRUE(Esperar([] { return Dialogos_Abiertos().size() == 1; }));
}

TEST_F(Avisos, NeitherHintNorNotificationWhenNotDue)
{
    struct Caso {
        const char *que;
        bool detras;
        const char *modo;
        const char *texto;
    } casos[] = {
        {"window active", false, "menu_normal", "hola ana"},
        {"away mode, behind another window", true, "modo_fuera", "hola ana"},
        {"no mention, behind another window", true, "menu_normal", "hola a todos"},
        {"the nick in another case", true, "menu_normal", "hola ANA"},
    };
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        int a = Par("pepe");
        gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal(caso.modo)));
        if (caso.detras)
            ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());
        else
            ASSERT_NO_FATAL_FAILURE(Activar(Ventana_Principal_Prueba()));
        size_t antes = servicio.Llamadas().size();
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "",
                                 0);
        Decir(a, caso.texto);
        ASSERT_NO_FATAL_FAILURE(Esperar_Linea(std::string("<pepe>: ") + caso.texto + "\n"));
        EXPECT_FALSE(Urgente(Ventana_Principal_Prueba()));

        // A mention that is due, in a later tick: its notification reaches the service after
        // anything the text above could have sent.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(Widget_Principal("menu_normal")), TRUE);
        ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());
        const std::string debido = std::string("ana, ahora: ") + caso.que;
        Decir(a, debido);
        ASSERT_TRUE(Esperar([&] {
            std::vector<Llamada> l = servicio.Llamadas();
            return !l.empty() && l.back().body == "<pepe>: " + debido;
        })) << "no Notify for the mention that was due";
        EXPECT_EQ(servicio.Llamadas().size(), antes + 1);
        Vaciar_Tabla_Peers();
        ASSERT_NO_FATAL_FAILURE(Activar(Ventana_Principal_Prueba()));
        ASSERT_TRUE(Esperar([] { return !Urgente(Ventana_Principal_Prueba()); }));
    }
}

// Lines said an hour ago by one new author, sent as a catch-up on a framed link, as frames.
static std::string Bloque_Atrasado(const std::vector<std::string> &textos)
{
    std::string bytes;
    auto l = std::make_unique<Linea_Trama>();
    for (int i = 0; i < LONG_AUTOR; i++)
        l->autor.b[i] = (std::uint8_t)g_random_int();
    for (size_t i = 0; i < textos.size(); i++) {
        l->secuencia = i + 1;
        l->momento = g_get_real_time() - (gint64)3600 * G_USEC_PER_SEC + (gint64)i * G_USEC_PER_SEC;
        l->atrasada = 1;
        g_strlcpy(l->nick, "pepe", sizeof l->nick);
        g_strlcpy(l->texto, textos[i].c_str(), sizeof l->texto);
        std::vector<std::uint8_t> area(CABECERA_TRAMA + 64 + MAX_NICK_TRAMA + MAX_TEXTO_TRAMA);
        bytes.append((const char *)area.data(), Trama_Linea(l.get(), area.data(), area.size()));
    }
    return bytes;
}

// Lines of a framed link's frames that the far end was sent.
static int Lineas_Enviadas(const std::string &bytes)
{
    Lector_Tramas lector = {};
    int lineas = 0;
    Tramas_Alimentar(&lector, bytes.data(), bytes.size(),
                     [](void *datos, std::uint8_t tipo, const std::uint8_t *, std::size_t) {
                         *(int *)datos += tipo == TRAMA_LINEA;
                         return 0;
                     },
                     &lineas);
    Tramas_Liberar(&lector);
    return lineas;
}

// A block caught up from a framed link with two lines naming the user: the window is marked urgent,
// once, and nothing else follows, neither a notification nor the iconified window's notice nor, in
// away mode, an answer. A live mention after it is the sign that anything the block could have set
// off has had its time: it alone is notified, shown a notice for or answered.
TEST_F(Avisos, ACaughtUpBlockNamingTheUserMarksTheWindowOnceAndNothingElse)
{
    struct Caso {
        const char *que;
        bool fuera, minimizada;
    } casos[] = {
        {"normal, behind another window", false, false},
        {"normal, iconified", false, true},
        {"away, iconified", true, true},
    };
    GtkWidget *ventana = Ventana_Principal_Prueba();
    for (const Caso &caso : casos) {
        SCOPED_TRACE(caso.que);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget_Principal("Texto_conversacion"))), "",
                                 0);
        int a = Par("luis");  // a plain peer: an away answer reaches it as text
        Enlace_Guionizado e;
        ASSERT_TRUE(Enlazar_Aqui("pepe", &e)) << "eco '" << e.eco << "', nick '" << e.nick << "'";
        ASSERT_TRUE(Transporte_Enmarcado(e.t)) << "parlox/2 was not chosen";
        gtk_menu_item_activate(GTK_MENU_ITEM(Widget_Principal(caso.fuera ? "modo_fuera" : "menu_normal")));
        if (caso.minimizada) {
            gtk_window_iconify(GTK_WINDOW(ventana));
            ASSERT_TRUE(Esperar([] { return ventana_minimizada == 1; })) << "no window manager iconified the window";
        } else {
            ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());
        }
        ASSERT_FALSE(Urgente(ventana));
        int cambios = 0;
        gulong vigia_urgencia = g_signal_connect(ventana, "notify::urgency-hint",
                                                 G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*(int *)n; }),
                                                 &cambios);
        size_t antes = servicio.Llamadas().size();

        ASSERT_TRUE(e.Enviar(Bloque_Atrasado({"buenos dias", "ana, mira esto", "y ana otra vez", "adios"})));
        ASSERT_NO_FATAL_FAILURE(Esperar_Linea("Mientras no estabas (4 l\u00edneas)\n"));
        EXPECT_TRUE(Esperar([&] { return Urgente(ventana); })) << "no urgency hint for the block";
        Iterar_Bucle(200);
        g_signal_handler_disconnect(ventana, vigia_urgencia);
        EXPECT_EQ(cambios, 1) << "the block set the hint other than once";
        EXPECT_NE(Conversacion().find("<pepe>: y ana otra vez\n"), std::string::npos) << Conversacion();

        // A live mention now: in normal mode notified (and, iconified, the notice shown), away
        // answered, each once.
        const std::string debido = std::string("ana, ahora: ") + caso.que;
        Decir(a, debido);
        ASSERT_NO_FATAL_FAILURE(Esperar_Linea("<luis>: " + debido + "\n"));
        if (!caso.fuera) {
            ASSERT_TRUE(Esperar([&] {
                std::vector<Llamada> l = servicio.Llamadas();
                return !l.empty() && l.back().body == "<luis>: " + debido;
            })) << "no Notify for the live mention";
            EXPECT_EQ(servicio.Llamadas().size(), antes + 1) << "the block was notified";
            EXPECT_EQ(Leer_Lejano(a, 300), "");
        } else {
            EXPECT_EQ(Leer_Lejano(a), "Estoy fuera...") << "the block was answered";
            EXPECT_EQ(Lineas_Enviadas(e.Leer(300)), 1) << "the framed peer got other than the one answer";
            EXPECT_EQ(servicio.Llamadas().size(), antes);
        }
        size_t avisos = caso.minimizada && !caso.fuera ? 1 : 0;
        if (avisos > 0) {
            EXPECT_TRUE(Esperar([] { return !Dialogos_Abiertos().empty(); })) << "no notice for the live mention";
        }
        EXPECT_EQ(Dialogos_Abiertos().size(), avisos) << "a notice for the block";

        e.Cerrar();
        Vaciar_Tabla_Peers();
        Cerrar_Dialogos();
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(Widget_Principal("menu_normal")), TRUE);
        if (caso.minimizada) {
            gtk_window_deiconify(GTK_WINDOW(ventana));
            ASSERT_TRUE(Esperar([] { return ventana_minimizada == 0; }));
        }
        ASSERT_NO_FATAL_FAILURE(Activar(ventana));
        ASSERT_TRUE(Esperar([&] { return !Urgente(ventana); }));
    }
}

TEST_F(Avisos, BodyIsEscapedOnlyForAServiceThatReadsMarkup)
{
    int a = Par("pepe");
    ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());
    Decir(a, "ana & <b>co</b>");
    ASSERT_TRUE(servicio.Esperar_Notify(1));
    EXPECT_EQ(servicio.Llamadas()[0].body, "<pepe>: ana & <b>co</b>");

    // The service is replaced by one that takes markup: the module asks it anew.
    servicio.Parar();
    Servicio con_marcado;
    ASSERT_NO_FATAL_FAILURE(Arrancar(con_marcado, {"body", "body-markup"}));
    ASSERT_TRUE(con_marcado.Esperar_Visto());
    Decir(a, "ana & <b>co</b>");
    ASSERT_TRUE(con_marcado.Esperar_Notify(1));
    EXPECT_EQ(con_marcado.Llamadas()[0].body, "&lt;pepe&gt;: ana &amp; &lt;b&gt;co&lt;/b&gt;");
}

TEST_F(Avisos, NoServiceShowsNothingFailsInNothingAndSaysSoOnce)
{
    int a = Par("pepe");
    ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());
    servicio.Parar();
    Captura_Salida salida;
    for (const char *texto : {"ana 1", "ana 2", "ana 3"}) {
        Decir(a, texto);
        ASSERT_NO_FATAL_FAILURE(Esperar_Linea(std::string("<pepe>: ") + texto + "\n"));
    }
    EXPECT_TRUE(Esperar([] { return Urgente(Ventana_Principal_Prueba()); })) << "the hint does not need the service";

    // A service that comes back is used again.
    Servicio otro;
    ASSERT_NO_FATAL_FAILURE(Arrancar(otro));
    ASSERT_TRUE(otro.Esperar_Visto());
    Decir(a, "ana 4");
    ASSERT_TRUE(otro.Esperar_Notify(1));
    EXPECT_EQ(otro.Llamadas()[0].body, "<pepe>: ana 4");

    // Said once, whether the program learnt of the absence from the bus or from a failed call.
    std::string texto = salida.Texto();
    size_t linea = texto.find("Sin servicio de notificaciones");
    EXPECT_NE(linea, std::string::npos) << texto;
    EXPECT_EQ(texto.find("Sin servicio de notificaciones", linea + 1), std::string::npos) << texto;
}

TEST(Cuerpo_Aviso, DisplayFormCutAtACharacterWithAnEllipsis)
{
    std::string ene201;
    for (int i = 0; i < 201; i++)
        ene201 += "ñ";
    struct Caso {
        const char *nick;
        std::string texto, esperado;
    } casos[] = {
        {"pepe", "hola ana", "<pepe>: hola ana"},
        {"pep\xe9", "caf\xe9 a\x81z", "<pepé>: café a\xef\xbf\xbdz"},  // not UTF-8: as the view shows it
        {"pe\u202Epe", "hola\u2028ana", "<pe\uFFFDpe>: hola\u2028ana"},  // the nick as the view shows it
        {"x", ene201.substr(0, 2 * 197), "<x>: " + ene201.substr(0, 2 * 195) + "…"},  // 200 characters + cut
        {"x", ene201.substr(0, 2 * 195), "<x>: " + ene201.substr(0, 2 * 195)},  // exactly 200: whole
    };
    for (const Caso &caso : casos) {
        char *cuerpo = Cuerpo_Aviso(caso.nick, caso.texto.c_str());
        EXPECT_EQ(cuerpo, caso.esperado);
        EXPECT_TRUE(g_utf8_validate(cuerpo, -1, NULL));
        g_free(cuerpo);
    }
}

// A received file behind another window: the hint and "Parlox: recibido <name>", replacing the
// mention's notification; with the window in front, neither.
TEST_F(Avisos, AReceivedFileBehindAnotherWindowNotifiesAndMarksTheWindow)
{
    int a = Par("pepe");
    Avisar_Archivo("informe.pdf");
    Iterar_Bucle(300);
    EXPECT_TRUE(servicio.Llamadas().empty()) << "notified while the window was in front";
    EXPECT_FALSE(Urgente(Ventana_Principal_Prueba()));

    ASSERT_NO_FATAL_FAILURE(Detras_De_Otra());
    Decir(a, "ana, te lo mando");
    ASSERT_TRUE(servicio.Esperar_Notify(1));
    Avisar_Archivo("in\u202Eforme.pdf");
    ASSERT_TRUE(servicio.Esperar_Notify(2)) << "no Notify for the file";
    EXPECT_TRUE(Esperar([] { return Urgente(Ventana_Principal_Prueba()); })) << "no urgency hint";
    std::vector<Llamada> llamadas = servicio.Llamadas();
    EXPECT_EQ(llamadas[1].summary, "Parlox");
    EXPECT_EQ(llamadas[1].body, "recibido in\uFFFDforme.pdf");
    EXPECT_EQ(llamadas[1].categoria, "transfer.complete");
    EXPECT_EQ(llamadas[1].entrada_escritorio, "parlox");
    EXPECT_EQ(llamadas[1].replaces_id, llamadas[0].id) << "a second notification of this program";
    // A mention after it is a mention again.
    Decir(a, "ana?");
    ASSERT_TRUE(servicio.Esperar_Notify(3));
    EXPECT_EQ(servicio.Llamadas()[2].categoria, "im.received");
}

TEST(Cuerpo_Aviso, AReceivedFileIsNamedInDisplayFormAndCut)
{
    std::string largo(300, 'x');
    struct Caso {
        std::string nombre, esperado;
    } casos[] = {
        {"informe.pdf", "recibido informe.pdf"},
        {"fo\u200Btos\n", "recibido fo\uFFFDtos\uFFFD"},
        {"caf\xe9.txt", "recibido café.txt"},
        {largo, "recibido " + largo.substr(0, 191) + "…"},
    };
    for (const Caso &c : casos) {
        char *cuerpo = Cuerpo_Aviso_Archivo(c.nombre.c_str());
        EXPECT_EQ(cuerpo, c.esperado);
        g_free(cuerpo);
    }
}
