import QtQuick 2.15

// Text in one of the kit's styles: "Title", "BodyStrong", "Caption" or body.
Text {
    property string style: "Body"

    color: "#2c3e50"
    font.pixelSize: style === "Title" ? 18 : style === "Caption" ? 12 : 14
    font.bold: style === "Title" || style === "BodyStrong"
}
