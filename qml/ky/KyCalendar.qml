import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Qt.labs.calendar 1.0

// Date picker popup; picking a day of the shown month closes it.
KyPopup {
    id: picker

    property date selectedDate: defaultDate()
    property int currentMonth: new Date().getMonth()
    property int currentYear: new Date().getFullYear() + 1

    signal datePicked(date selectedDate)

    function defaultDate() {
        var d = new Date()
        d.setFullYear(d.getFullYear() + 1)
        d.setHours(0, 0, 0, 0)
        return d
    }

    function showMonth(year, month) {
        currentYear = year
        currentMonth = month
    }

    function stepMonth(delta) {
        var m = currentMonth + delta
        showMonth(currentYear + Math.floor(m / 12), ((m % 12) + 12) % 12)
    }

    function goToday() {
        var now = new Date()
        showMonth(now.getFullYear(), now.getMonth())
        selectedDate = now
    }

    function pickDate(initialDate) {
        if (initialDate !== undefined && initialDate !== null)
            selectedDate = initialDate
        open()
    }

    function sameDay(a, b) {
        return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth()
                && a.getDate() === b.getDate()
    }

    component NavButton: ToolButton {
        Layout.preferredWidth: 34
        padding: 2
        font.pixelSize: 12
    }

    width: 340
    height: 380
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onAboutToShow: showMonth(selectedDate.getFullYear(), selectedDate.getMonth())

    contentItem: ColumnLayout {
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 2
            NavButton { text: "◀◀"; onClicked: picker.showMonth(picker.currentYear - 1, picker.currentMonth) }
            NavButton { text: "◀"; onClicked: picker.stepMonth(-1) }
            NavButton {
                objectName: "monthTitle"
                Layout.fillWidth: true
                font.pixelSize: 14
                text: Qt.formatDate(new Date(picker.currentYear, picker.currentMonth, 1), "yyyy-MM")
                font.bold: true
                onClicked: picker.goToday()
            }
            NavButton { text: "▶"; onClicked: picker.stepMonth(1) }
            NavButton { text: "▶▶"; onClicked: picker.showMonth(picker.currentYear + 1, picker.currentMonth) }
            KyButton { Layout.preferredWidth: 64; text: "Today"; onClicked: picker.goToday() }
        }

        DayOfWeekRow {
            Layout.fillWidth: true
            locale: Qt.locale("en_US")
        }

        MonthGrid {
            id: grid
            Layout.fillWidth: true
            Layout.fillHeight: true
            locale: Qt.locale("en_US")
            month: picker.currentMonth
            year: picker.currentYear

            delegate: Rectangle {
                id: cell
                objectName: "day-" + model.year + "-" + (model.month + 1) + "-" + model.day
                readonly property bool inMonth: model.month === grid.month
                readonly property bool selected: inMonth && picker.sameDay(model.date, picker.selectedDate)
                radius: 4
                color: selected ? "#E6345D" : model.today ? "#30000000" : inMonth ? "transparent" : "#f9f9f9"
                border.width: inMonth && !selected && hover.containsMouse ? 1 : 0
                border.color: "#E6345D"

                Text {
                    anchors.centerIn: parent
                    text: model.day
                    font.bold: cell.selected || model.today
                    color: cell.selected || model.today ? "white" : cell.inMonth ? "#333333" : "#cccccc"
                }

                MouseArea {
                    id: hover
                    anchors.fill: parent
                    hoverEnabled: true
                    enabled: cell.inMonth
                    onClicked: {
                        picker.selectedDate = model.date
                        picker.datePicked(picker.selectedDate)
                        picker.close()
                    }
                }
            }
        }
    }
}
