/*
 * Drives the shell script that builds and tears down a private network of test hosts, and answers
 * questions about those hosts from the files the script leaves in the temporary directory `dir`.
 * The constructor brings the network up and records whether that worked; the destructor takes it
 * down. In between, the methods combine a namespace name and a bus path to run commands, threads
 * or daemons on one host. Since the state lives in files and processes rather than in members,
 * each query reads it again and sees daemons restarted meanwhile.
 */
#include "red_avahi.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "programa.hpp"

std::string Nombre_Propio(const std::string &nombre) { return nombre + "-" + std::to_string(Numero_Prueba()); }

std::string Guion_Red_Avahi() { return std::string(PARLOX_FUENTES) + "/tests/entorno/red_avahi.sh"; }

Red_Avahi::Red_Avahi(const std::vector<std::string> &hosts)
{
    // Names go in single quotes, marks included ("-x/2"), for the script to interpret; a name must
    // not hold a single quote itself.
    std::string orden = Guion_Red_Avahi() + " arriba '" + dir.Ruta() + "'";
    for (const std::string &h : hosts)
        orden += " '" + h + "'";
    // The exit status is appended to the captured text, so one string carries both the reason for
    // a failure and the verdict.
    error = Ejecutar(orden + " 2>&1; echo \"fin $?\"");
    // Ejecutar has removed the trailing line break, so success ends exactly in "fin 0". A status
    // of 10 ends in "in 10" and does not match.
    lista = error.size() >= 5 && error.compare(error.size() - 5, 5, "fin 0") == 0;
}

// Runs whatever `lista` says, so a network that came up halfway is taken down too. `dir` is
// destroyed after this body, so the script can still read its files.
Red_Avahi::~Red_Avahi() { Ejecutar(Guion_Red_Avahi() + " abajo '" + dir.Ruta() + "' 2>&1"); }

std::string Red_Avahi::Bus(const std::string &host) const { return "unix:path=" + dir.Fichero(host + "/bus"); }

std::string Red_Avahi::Namespace(const std::string &host) const
{
    std::string prefijo = Leer_Fichero(dir.Fichero("prefijo"));
    // Without a line break `find` gives npos and the whole text is the prefix.
    return prefijo.substr(0, prefijo.find('\n')) + host;
}

std::string Red_Avahi::Ip(const std::string &host) const
{
    std::string ip = Leer_Fichero(dir.Fichero(host + "/ip"));
    return ip.substr(0, ip.find('\n'));
}

int Red_Avahi::Segmento(const std::string &host) const
{
    return atoi(Leer_Fichero(dir.Fichero(host + "/segmento")).c_str());
}

std::string Red_Avahi::En(const std::string &host) const
{
    // The assignment holds for one simple command: in "a && b" after this prefix, `b` would run
    // outside the host. The trailing space lets callers append the command directly.
    return "DBUS_SYSTEM_BUS_ADDRESS='" + Bus(host) + "' ip netns exec '" + Namespace(host) + "' ";
}

bool Red_Avahi::Desde(const std::string &host, const std::function<void()> &f) const
{
    // Written by the thread and read after join(), which orders the two accesses without a lock.
    bool dentro = false;
    std::string fichero = "/run/netns/" + Namespace(host);
    // The network namespace is the calling thread's alone: only this thread moves.
    std::thread hilo([&] {
        int fd = open(fichero.c_str(), O_RDONLY | O_CLOEXEC);
        dentro = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        // `f` must not let an exception out: leaving the thread's function with one ends the whole
        // test process.
        if (dentro)
            f();
    });
    hilo.join();
    return dentro;
}

pid_t Red_Avahi::Pid(const std::string &host, const std::string &que) const
{
    // The script records every process it starts, one "pid host what" a line.
    std::istringstream lineas(Leer_Fichero(dir.Fichero("pids")));
    // Signal 0 checks that the process exists without disturbing it. The last live match wins, so
    // the line of a daemon since stopped does not hide its successor.
    pid_t pid = 0, leido;
    std::string quien, cual;
    while (lineas >> leido >> quien >> cual)
        if (quien == host && cual == que && kill(leido, 0) == 0)
            pid = leido;
    return pid;
}

bool Red_Avahi::Iniciar_Avahi(const std::string &host)
{
    std::string salida = Ejecutar(Guion_Red_Avahi() + " avahi '" + dir.Ruta() + "' '" + host + "' 2>&1; echo \"fin $?\"");
    return salida.size() >= 5 && salida.compare(salida.size() - 5, 5, "fin 0") == 0;
}

void Red_Avahi::Parar_Avahi(const std::string &host)
{
    Ejecutar(Guion_Red_Avahi() + " sin_avahi '" + dir.Ruta() + "' '" + host + "' 2>&1");
}

bool Red_Avahi::Segunda_Direccion(const std::string &host, const std::string &ip, bool interfaz_propia)
{
    std::string ns = Namespace(host), conf = dir.Fichero(host + "/avahi.conf");
    int estado = -1;
    if (!interfaz_propia) {
        Ejecutar("ip -n " + ns + " addr add " + ip + "/24 dev veth0 2>&1", &estado);
        return estado == 0;
    }
    // Bridges count from 0 and segments from 1: segment 2 is on br1.
    std::string puente = "br" + std::to_string(Segmento(host) - 1);
    // A veth pair joins the host to its segment: veth1 stays in the host's namespace and the other
    // end hangs from the bridge. The steps are chained, so the first failure stops the rest and
    // shows in `estado`.
    Ejecutar("ip -n " + ns + " link add veth1 type veth peer name q-" + host + " netns " + Router() +
                 " && ip -n " + Router() + " link set q-" + host + " master " + puente + " up" +
                 " && ip -n " + ns + " addr add " + ip + "/24 dev veth1 && ip -n " + ns + " link set veth1 up" +
                 " && sed -i 's/^allow-interfaces=.*/allow-interfaces=veth1/' '" + conf + "' 2>&1",
             &estado);
    if (estado != 0)
        return false;
    // The daemon takes up the changed allow-interfaces when it starts, hence the restart.
    Parar_Avahi(host);
    return Iniciar_Avahi(host);
}

void Red_Avahi::Quitar_Segunda_Direccion(const std::string &host, const std::string &ip)
{
    std::string ns = Namespace(host), conf = dir.Fichero(host + "/avahi.conf");
    // Stopped while the address is still there, so that its goodbyes go out on it.
    Parar_Avahi(host);
    // Undoes both variants without knowing which was used: the deletion that finds nothing fails
    // quietly, and ";" lets the rest go on. Removing veth1 removes its peer on the bridge as well.
    Ejecutar("ip -n " + ns + " addr del " + ip + "/24 dev veth0 2>/dev/null; ip -n " + ns + " link del veth1 2>/dev/null;" +
             " sed -i 's/^allow-interfaces=.*/allow-interfaces=veth0/' '" + conf + "'");
    // Every other daemon started again too: none keeps the address in its cache for later tests.
    std::istringstream lineas(Leer_Fichero(dir.Fichero("pids")));
    pid_t pid;
    std::string quien, cual;
    std::vector<std::string> otros;
    // A host may have several lines in the file, so names are taken once. Requiring a live daemon
    // keeps hosts whose daemon is stopped from being given one.
    while (lineas >> pid >> quien >> cual)
        if (cual == "avahi" && quien != host && Pid(quien, "avahi") != 0 &&
            std::find(otros.begin(), otros.end(), quien) == otros.end())
            otros.push_back(quien);
    for (const std::string &otro : otros) {
        Parar_Avahi(otro);
        Iniciar_Avahi(otro);
    }
    // Last, so that the other daemons have been restarted while this one was silent.
    Iniciar_Avahi(host);
}

std::vector<std::string> Red_Avahi::Resueltos(const std::string &host, const std::string &tipo, bool exigir)
{
    int estado;
    // avahi-browse -rt never ends when a service it resolves leaves meanwhile, as a withdrawn
    // announcement does: it gets at most 10 s.
    std::string salida = Ejecutar(En(host) + "timeout 10 avahi-browse -rpt '" + tipo + "' 2>&1", &estado);
    // An answer with no service counts only from a daemon that answered.
    if (exigir && estado != 0)
        ADD_FAILURE() << "avahi-browse en " << host << " fallo (" << estado << "): " << salida;
    // Standard error is mixed into the output; keeping the '=' lines drops it along with the other
    // records. Lines captured before a failure are still returned.
    std::istringstream lineas(salida);
    std::vector<std::string> resueltos;
    std::string linea;
    while (std::getline(lineas, linea))
        if (!linea.empty() && linea[0] == '=')
            resueltos.push_back(linea);
    return resueltos;
}
