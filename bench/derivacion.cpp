// The group key's slow derivation: what one takes on the calling thread (wall and CPU), and the
// real main window's longest main-loop iteration while a key accepted in "Preferencias" is derived,
// beside the same loop with nothing derived. An iteration is measured as the gap between two runs
// of a 10 ms timeout: the longest gap in wall time, and the most CPU time the main thread used in
// any one gap (on a busy machine the wall time also holds the time the process waited for a core).
//   bench/correr.sh build-bench/bench/derivacion [RONDAS]
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "comun.hpp"
#include "configuracion.hpp"
#include "derivacion.hpp"
#include "net.hpp"
#include "ventana_preferencias.hpp"
#include "ventana_principal.hpp"

static gint64 Cpu_Hilo()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * G_USEC_PER_SEC + t.tv_nsec / 1000;
}

static gint64 ultimo, ultimo_cpu, peor, peor_cpu;  // µs: the longest gap, the most CPU in one

static gboolean Latido(gpointer)
{
    gint64 ahora = g_get_monotonic_time(), cpu = Cpu_Hilo();
    peor = MAX(peor, ahora - ultimo);
    peor_cpu = MAX(peor_cpu, cpu - ultimo_cpu);
    ultimo = ahora;
    ultimo_cpu = cpu;
    return G_SOURCE_CONTINUE;
}

static void Empezar_Medida()
{
    ultimo = g_get_monotonic_time();
    ultimo_cpu = Cpu_Hilo();
    peor = peor_cpu = 0;
}

static void Iterar_Durante(double segundos)
{
    gint64 fin = g_get_monotonic_time() + (gint64)(segundos * 1e6);
    while (g_get_monotonic_time() < fin)
        g_main_context_iteration(NULL, TRUE);
}

static gboolean Aceptar(gpointer)
{
    gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana_preferencias, "boton_aceptar_preferencias")));
    return G_SOURCE_REMOVE;
}

static void Informar(const char *que, const std::vector<double> &v)
{
    std::vector<double> orden = v;
    std::sort(orden.begin(), orden.end());
    printf("%s: mediana %.1f, minimo %.1f, maximo %.1f\n", que, Mediana(v), orden.front(), orden.back());
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    int rondas = argc > 1 ? atoi(argv[1]) : 10;
    if (rondas < 1)
        rondas = 1;

    // The derivation alone, here and now.
    std::vector<double> pared, cpu;
    for (int i = 0; i < rondas; i++) {
        char llave[LONG_LLAVE + 1], huella[LONG_HUELLA + 1];
        unsigned char clave[LONG_CLAVE_DERIVADA];
        g_snprintf(llave, sizeof llave, "Medida_%05d", i);
        gint64 antes = g_get_monotonic_time(), antes_cpu = Cpu_Hilo();
        if (!Derivar_Llave(llave, LONG_LLAVE, clave, huella)) {
            fprintf(stderr, "no se pudo derivar\n");
            return 1;
        }
        pared.push_back((g_get_monotonic_time() - antes) / 1000.0);
        cpu.push_back((Cpu_Hilo() - antes_cpu) / 1000.0);
    }
    Informar("una derivacion, ms de pared", pared);
    Informar("una derivacion, ms de CPU", cpu);

    // The real window, a fresh HOME and working directory.
    char plantilla[] = "/tmp/parlox-derivacion-XXXXXX";
    if (mkdtemp(plantilla) == NULL || chdir(plantilla) != 0) {
        perror("directorio temporal");
        return 1;
    }
    setenv("HOME", plantilla, 1);
    gtk_init(&argc, &argv);
    GtkWidget *ventana = create_Ventana_Principal();
    gtk_widget_show(ventana);
    Drenar();
    if (!Derivacion_Esperar(Get_Config()->llave, 10000)) {
        fprintf(stderr, "la clave de arranque no se derivo\n");
        return 1;
    }
    g_timeout_add(10, Latido, NULL);
    Iterar_Durante(1);

    std::vector<double> vacio, vacio_cpu, derivando, derivando_cpu, espera;
    for (int i = 0; i < rondas; i++) {
        // The bare loop for as long as a derivation took here.
        Empezar_Medida();
        Iterar_Durante(Mediana(pared) / 1000.0);
        vacio.push_back(peor / 1000.0);
        vacio_cpu.push_back(peor_cpu / 1000.0);

        // A new key through "Preferencias": opened, typed, and "Aceptar" clicked from the loop.
        char llave[LONG_LLAVE + 1];
        g_snprintf(llave, sizeof llave, "Ventana_%04d", i);
        gtk_button_clicked(GTK_BUTTON(lookup_widget(ventana, "boton_preferencias")));
        Drenar();
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(ventana_preferencias, "Texto_clave")), llave);
        Drenar();
        Empezar_Medida();
        gint64 inicio = g_get_monotonic_time();
        g_idle_add(Aceptar, NULL);
        while (!Derivacion_Lista(llave))
            g_main_context_iteration(NULL, TRUE);
        espera.push_back((g_get_monotonic_time() - inicio) / 1000.0);
        Iterar_Durante(0.02);  // the gap that holds the end
        derivando.push_back(peor / 1000.0);
        derivando_cpu.push_back(peor_cpu / 1000.0);
    }
    Informar("de Aceptar a la clave derivada, ms", espera);
    Informar("iteracion mas larga mientras se deriva, ms de pared", derivando);
    Informar("  la que mas CPU de la ventana uso mientras se deriva, ms", derivando_cpu);
    Informar("iteracion mas larga sin derivar, ms de pared", vacio);
    Informar("  la que mas CPU de la ventana uso sin derivar, ms", vacio_cpu);

    finaliza_Socket();
    std::filesystem::remove_all(plantilla);
    return 0;
}
