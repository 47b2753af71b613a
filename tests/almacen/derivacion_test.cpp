// The group key's slow derivation: what it gives against an independent computation, that it runs
// once per key off the main loop and only the newest key's results count, and that the real window
// keeps turning its main loop while a key accepted in "Preferencias" is derived.
#include "derivacion.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "configuracion.hpp"
#include "entorno.hpp"
#include "programa.hpp"
#include "support.hpp"
#include "util.hpp"
#include "ventana_preferencias.hpp"

namespace {

std::string Hex_De(const unsigned char *bytes, size_t n) { return Hex(std::string((const char *)bytes, n)); }

struct Resultado {
    std::string clave_hex, huella;
};

Resultado Derivar_Aqui(const std::string &llave)
{
    unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1];
    EXPECT_EQ(1, Derivar_Llave(llave.data(), llave.size(), clave, huella)) << llave;
    return {Hex_De(clave, sizeof clave), huella};
}

// ---- What it derives ----

TEST(Derivacion, CoincideConUnCalculoIndependienteYSeparaLaClaveDeLaHuella)
{
    // Python's hashlib and hmac, nothing taken from the program: the master secret is PBKDF2 with
    // 600,000 rounds, and each secret one HKDF-expand block of it under its own label.
    const std::string programa =
        "import hashlib,hmac,sys\n"
        "for k in sys.argv[1:]:\n"
        "    m=hashlib.pbkdf2_hmac('sha256',k.encode(),b'parlox-grupo-pbkdf2-v1',600000,32)\n"
        "    c=hmac.new(m,b'parlox psk tls13'+bytes([1]),hashlib.sha256).hexdigest()\n"
        "    h=hmac.new(m,b'parlox huella anuncio'+bytes([1]),hashlib.sha256).hexdigest()[:8]\n"
        "    print(m.hex(),c,h)\n";
    const std::vector<std::string> llaves = {
        LLAVE_HANDSHAKE,
        "Parlox_1.0.2",  // one character away
        "mi llave 123",
        "!~!~!~!~!~!~",
    };
    std::string orden = "python3 -c " + Citar(programa);
    for (const std::string &llave : llaves)
        orden += " " + Citar(llave);
    std::vector<std::string> lineas = Lineas(Ejecutar(orden));
    ASSERT_EQ(llaves.size(), lineas.size()) << "python3 did not compute them";

    std::set<std::string> claves, huellas;
    for (size_t i = 0; i < llaves.size(); i++) {
        SCOPED_TRACE(llaves[i]);
        char maestra[65], clave[65], huella[9];
        ASSERT_EQ(3, sscanf(lineas[i].c_str(), "%64s %64s %8s", maestra, clave, huella)) << lineas[i];
        Resultado r = Derivar_Aqui(llaves[i]);
        EXPECT_EQ(clave, r.clave_hex);
        EXPECT_EQ(huella, r.huella);
        EXPECT_EQ((size_t)LONG_HUELLA, r.huella.size());
        // Neither secret is the master secret, nor a part of the other.
        EXPECT_NE(maestra, r.clave_hex);
        EXPECT_NE(std::string(maestra).substr(0, LONG_HUELLA), r.huella);
        EXPECT_EQ(std::string::npos, r.clave_hex.find(r.huella));
        claves.insert(r.clave_hex);
        huellas.insert(r.huella);
    }
    EXPECT_EQ(llaves.size(), claves.size()) << "two keys gave one TLS key";
    EXPECT_EQ(llaves.size(), huellas.size()) << "two keys gave one digest";
}

// ---- Off the main loop, once per key ----

int avisos;
void Contar_Aviso() { avisos++; }

TEST(Derivacion, UnaVezPorLlaveFueraDelBucleYSoloCuentaLaUltima)
{
    Derivacion_Al_Terminar(Contar_Aviso);
    avisos = 0;
    const std::string primera = "Primera_0001", segunda = "Segunda_0002", tercera = "Tercera_0003";
    const Resultado esperada = Derivar_Aqui(primera), esperada_tercera = Derivar_Aqui(tercera);

    // Started and back at once: nothing is there yet.
    Derivacion_Empezar(primera.c_str());
    unsigned char clave[LONG_CLAVE_DERIVADA];
    char huella[LONG_HUELLA + 1] = "";
    EXPECT_FALSE(Derivacion_Lista(primera.c_str()));
    EXPECT_FALSE(Derivacion_Clave(primera.c_str(), clave));
    EXPECT_FALSE(Derivacion_Huella(primera.c_str(), huella));
    ASSERT_TRUE(Esperar([&] { return avisos == 1; }, 20000)) << "the main loop was never told";
    ASSERT_TRUE(Derivacion_Lista(primera.c_str()));
    ASSERT_TRUE(Derivacion_Clave(primera.c_str(), clave));
    ASSERT_TRUE(Derivacion_Huella(primera.c_str(), huella));
    EXPECT_EQ(esperada.clave_hex, Hex_De(clave, sizeof clave));
    EXPECT_EQ(esperada.huella, huella);
    EXPECT_FALSE(Derivacion_Lista(segunda.c_str()));

    // The same key again: its results stay, nothing is derived again.
    Derivacion_Empezar(primera.c_str());
    EXPECT_TRUE(Derivacion_Lista(primera.c_str()));
    Iterar_Bucle(1000);
    EXPECT_EQ(1, avisos);

    // A key replaced while it is derived never counts, not even for the key that replaced it.
    Derivacion_Empezar(segunda.c_str());
    Derivacion_Empezar(tercera.c_str());
    EXPECT_FALSE(Derivacion_Lista(primera.c_str())) << "only the key last asked for is kept";
    ASSERT_TRUE(Esperar([&] { return Derivacion_Lista(tercera.c_str()); }, 20000));
    Iterar_Bucle(1500);  // the second one's thread has ended meanwhile
    EXPECT_FALSE(Derivacion_Lista(segunda.c_str()));
    ASSERT_TRUE(Derivacion_Clave(tercera.c_str(), clave));
    ASSERT_TRUE(Derivacion_Huella(tercera.c_str(), huella));
    EXPECT_EQ(esperada_tercera.clave_hex, Hex_De(clave, sizeof clave));
    EXPECT_EQ(esperada_tercera.huella, huella);
    EXPECT_EQ(2, avisos);

    // Without a loop to go back to, a caller waits for it.
    EXPECT_TRUE(Derivacion_Esperar(segunda.c_str(), 20000));
    EXPECT_TRUE(Derivacion_Lista(segunda.c_str()));
    Derivacion_Al_Terminar(NULL);
}

// ---- The window while a key is derived ----

double Cpu_Hilo_Ms()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

gboolean Aceptar_Preferencias(gpointer)
{
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "boton_aceptar_preferencias")));
    return G_SOURCE_REMOVE;
}

// "Aceptar" in "Preferencias" with a new key, pressed from inside the main loop as a click is: no
// iteration of the loop takes more than 50 ms of this thread's CPU (time the process waited for a
// core on a busy machine is not its own), and the loop goes on turning until the key is derived.
TEST(Derivacion, ElBucleSigueGirandoMientrasSeDerivaLaClaveAceptada)
{
    Ventana_Principal_Prueba();
    const char *nueva = "Otra_Clave_7";
    ASSERT_FALSE(Derivacion_Lista(nueva));
    gtk_button_clicked(GTK_BUTTON(Widget_Principal("boton_preferencias")));
    Iterar_Bucle();
    ASSERT_EQ(1, estado_ventana_preferencias);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), nueva);
    Iterar_Bucle();

    g_idle_add(Aceptar_Preferencias, NULL);
    double peor_ms = 0;
    int vueltas_derivando = 0;
    gint64 tope = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!Derivacion_Lista(nueva) && g_get_monotonic_time() < tope) {
        bool aceptada = strcmp(Get_Config()->llave, nueva) == 0;
        double antes = Cpu_Hilo_Ms();
        g_main_context_iteration(NULL, FALSE);
        peor_ms = std::max(peor_ms, Cpu_Hilo_Ms() - antes);
        vueltas_derivando += aceptada && !Derivacion_Lista(nueva);
        g_usleep(1000);
    }
    EXPECT_STREQ(nueva, Get_Config()->llave) << "the key was not accepted";
    EXPECT_EQ(0, estado_ventana_preferencias);
    EXPECT_TRUE(Derivacion_Lista(nueva)) << "not derived in 20 s";
    EXPECT_LT(peor_ms, 50.0) << "an iteration held the main loop";
    // At ~1 ms a turn, a derivation of a tenth of a second leaves dozens of turns.
    EXPECT_GE(vueltas_derivando, 10) << "the loop did not turn while the key was derived";
    printf("iteracion mas larga %.2f ms de CPU; %d vueltas mientras se derivaba\n", peor_ms, vueltas_derivando);
    Copiar_Texto(Get_Config()->llave, sizeof Get_Config()->llave, LLAVE_HANDSHAKE);
}

}  // namespace
