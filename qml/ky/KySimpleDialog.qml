import QtQuick 2.15

// Two-button dialog with the kit's default texts.
KyDialog {
    width: 300
    height: 180
}
