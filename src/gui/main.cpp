// pwconsole: the administrator's console of one Pacewell engine.
#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
